// tests/platform/posix_platform_test.cc: the real platform against files in a temporary directory.
// Every count, every byte read and every file left behind must be what plain lseek, read and write
// on a descriptor give, though the positions of regular files are kept by the platform (pread,
// pwrite): the seeded random operations of tests/platform/real_files.h through it and through
// plain calls on a copy; then devices, space reservations and identities, links and owners.
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/platform/real_files.h"

namespace qv {
namespace {

using namespace test_files;

TEST(PosixPlatformTest, EveryResultMatchesPlainCalls) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    PosixPlatform os;
    run_differential(os, "positioned", seed * 7919u, 3000);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PosixPlatformTest, DevicesAndDirectoriesKeepTheirOwnBehaviour) {
  PosixPlatform os;
  check_devices_and_directories(os);
}

// Space reserved past the end changes neither the size nor a byte, and is given back; two handles
// on one file have one identity, two files two.
TEST(PosixPlatformTest, ReservesSpaceWithoutChangingTheFileAndKnowsFilesApart) {
  PosixPlatform os;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = dir.file("r.idx");
  const int h = os.create_truncate(name.c_str());
  ASSERT_GE(h, 0);
  const Bytes data(1000, 7);
  ASSERT_EQ(os.write(h, data.data(), data.size()), 1000);
  struct stat before;
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  if (!os.reserve(h, 1000, 8u << 20)) GTEST_SKIP() << "this file system reserves no space";
  struct stat reserved;
  ASSERT_EQ(::stat(name.c_str(), &reserved), 0);
  EXPECT_EQ(reserved.st_size, 1000);
  EXPECT_GE(reserved.st_blocks * 512, 8 << 20);
  Bytes back(2000, 0);
  ASSERT_TRUE(os.seek(h, 0));
  EXPECT_EQ(os.read(h, back.data(), back.size()), 1000) << "the end is where it was";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  os.release_reserved(h, 1000, 8u << 20);
  struct stat released;
  ASSERT_EQ(::stat(name.c_str(), &released), 0);
  EXPECT_EQ(released.st_size, 1000);
  EXPECT_LE(released.st_blocks, before.st_blocks);

  const int again = os.open_read_only(name.c_str());
  const std::string other_name = dir.file("o.idx");
  const int other = os.create_truncate(other_name.c_str());
  FileIdentity a, b, c;
  ASSERT_TRUE(os.identify(h, a));
  ASSERT_TRUE(os.identify(again, b));
  ASSERT_TRUE(os.identify(other, c));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(os.close(h));
  EXPECT_TRUE(os.close(again));
  EXPECT_TRUE(os.close(other));
}

// The identity recorded at an open goes with its close: a descriptor that comes back on another
// file has that file's identity, as the system tells it.
TEST(PosixPlatformTest, AReusedDescriptorHasTheIdentityOfItsNewFile) {
  PosixPlatform os;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string first = dir.file("first.dat");
  const std::string second = dir.file("second.dat");
  put_file(first, pattern(10, 1));
  put_file(second, pattern(10, 2));
  const int h = os.open_read_only(first.c_str());
  ASSERT_GE(h, 0);
  FileIdentity a;
  ASSERT_TRUE(os.identify(h, a));
  ASSERT_TRUE(os.close(h));
  const int again = os.open_existing(second.c_str());
  ASSERT_EQ(again, h) << "the lowest free descriptor comes back";
  FileIdentity b;
  ASSERT_TRUE(os.identify(again, b));
  struct stat st;
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(b, (FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)}));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(os.close(again));
  FileIdentity none;
  EXPECT_FALSE(os.identify(again, none)) << "a closed descriptor is no file";
}

// What stands at a name where a file is created or opened in a directory that others may write.
enum class AtName { kNothing, kFile, kLinkToFile, kDanglingLink };

struct NameCase {
  const char* what;
  AtName at;
  bool created;   // create_new gives a handle
  bool opened;    // open_no_follow gives a handle
  bool followed;  // open_existing gives a handle (through a link)
};

// Nothing is created, truncated or written through a symbolic link, dangling or not, and no
// file that exists is taken for a new one; open_existing still follows links (data files live
// behind them on purpose).
// last_error keeps the reason of the last call that failed: errno where the system refused,
// 0 where the platform refused by itself or a read came short only at the end of the file; a call
// that succeeds leaves it.
TEST(PosixPlatformTest, TheLastFailedCallKeepsItsReason) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = dir.file("d.dat");
  put_file(name, pattern(100, 1));
  PosixPlatform os;
  EXPECT_EQ(os.last_error(), 0);
  EXPECT_LT(os.open_existing(dir.file("missing").c_str()), 0);
  EXPECT_EQ(os.last_error(), ENOENT);
  const int fd = os.open_existing(name.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(os.last_error(), ENOENT) << "a success leaves the reason of the failure before it";
  EXPECT_LT(os.create_new(name.c_str()), 0);
  EXPECT_EQ(os.last_error(), EEXIST);
  EXPECT_FALSE(os.seek(fd, 0x80000000u));
  EXPECT_EQ(os.last_error(), 0) << "a position the platform does not serve";
  std::uint8_t buffer[200];
  ASSERT_TRUE(os.seek(fd, 0));
  EXPECT_LT(os.create_new(name.c_str()), 0);
  EXPECT_EQ(os.read(fd, buffer, sizeof buffer), 100);
  EXPECT_EQ(os.last_error(), 0) << "short only at the end of the file";
  EXPECT_TRUE(os.close(fd));
  EXPECT_FALSE(os.close(fd));
  EXPECT_EQ(os.last_error(), EBADF);
  EXPECT_FALSE(os.remove(dir.file("missing").c_str()));
  EXPECT_EQ(os.last_error(), ENOENT);
}

TEST(PosixPlatformTest, NewFilesAndNoFollowOpensNeverGoThroughALink) {
  constexpr NameCase kCases[] = {
      {"nothing", AtName::kNothing, true, false, false},
      {"a file", AtName::kFile, false, true, true},
      {"a link to a file", AtName::kLinkToFile, false, false, true},
      {"a dangling link", AtName::kDanglingLink, false, false, false},
  };
  const Bytes kept = pattern(700, 3);
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string name = dir.file("n.idx");
    const std::string target = dir.file("elsewhere");
    if (c.at == AtName::kFile) put_file(name, kept);
    if (c.at == AtName::kLinkToFile) put_file(target, kept);
    if (c.at == AtName::kLinkToFile || c.at == AtName::kDanglingLink) {
      ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    }
    PosixPlatform os;
    EXPECT_EQ(os.is_symbolic_link(name.c_str()),
              c.at == AtName::kLinkToFile || c.at == AtName::kDanglingLink);
    const Bytes data(100, 9);
    const int created = os.create_new(name.c_str());
    EXPECT_EQ(created >= 0, c.created);
    if (created >= 0) {
      EXPECT_EQ(os.write(created, data.data(), data.size()), 100);
      EXPECT_TRUE(os.close(created));
      struct stat st;
      ASSERT_EQ(::lstat(name.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "created readable by its owner alone";
      EXPECT_EQ(file_bytes(name), data);
    }
    const int truncated = os.create_truncate(name.c_str());
    EXPECT_EQ(truncated >= 0, c.at == AtName::kNothing || c.at == AtName::kFile);
    if (truncated >= 0) {
      EXPECT_TRUE(os.close(truncated));
    }
    if (c.at == AtName::kFile) put_file(name, kept);
    const int opened = os.open_no_follow(name.c_str());
    EXPECT_EQ(opened >= 0, c.opened || c.at == AtName::kNothing);
    if (opened >= 0) {
      EXPECT_EQ(os.write(opened, data.data(), 10), 10);
      EXPECT_TRUE(os.close(opened));
      if (c.at == AtName::kFile) put_file(name, kept);
    }
    const int followed = os.open_read_only(name.c_str());
    EXPECT_EQ(followed >= 0, c.followed || c.at == AtName::kNothing);
    if (followed >= 0) {
      EXPECT_TRUE(os.close(followed));
    }
    if (c.at == AtName::kLinkToFile) {
      EXPECT_EQ(file_bytes(target), kept) << "the link's target is unchanged";
    } else {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing was created behind the link";
    }
  }
}

// The owner, group and permission bits go onto the handle's file; set-ID and sticky bits never
// do. Giving another user's owner takes root; elsewhere the refusal is the answer.
TEST(PosixPlatformTest, GivesAFileTheOwnerOfAnother) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string model = dir.file("model.dat");
  const std::string made = dir.file("made.idx");
  put_file(model, pattern(10, 1));
  PosixPlatform os;
  FileOwner mine;
  ASSERT_TRUE(os.owner_of(model.c_str(), mine));
  EXPECT_EQ(mine.user, ::getuid());
  const std::string link = dir.file("link.dat");
  ASSERT_EQ(::symlink(model.c_str(), link.c_str()), 0);
  FileOwner through;
  ASSERT_TRUE(os.owner_of(link.c_str(), through)) << "a data file's owner is found through a link";
  EXPECT_EQ(through, mine);
  EXPECT_FALSE(os.owner_of(dir.path().c_str(), through)) << "a directory is no file to copy";
  EXPECT_FALSE(os.owner_of(dir.file("missing").c_str(), through));

  const int h = os.create_new(made.c_str());
  ASSERT_GE(h, 0);
  const FileOwner other{12345, 12346, 06664};
  const bool given = os.set_owner(h, other);
  struct stat st;
  ASSERT_EQ(::fstat(h, &st), 0);
  EXPECT_TRUE(os.close(h));
  if (::geteuid() != 0) {
    EXPECT_FALSE(given) << "only root gives a file to another user";
    GTEST_SKIP() << "not root: another user's owner cannot be given";
  }
  ASSERT_TRUE(given);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  FileOwner found;
  ASSERT_TRUE(os.owner_of(made.c_str(), found));
  EXPECT_EQ(found, (FileOwner{12345, 12346, 0664}));
}

// The run lock is exclusive, and taken without waiting: while one platform holds it, no other
// open of the file can take even a shared lock, a second run is refused at once, and the check
// sees it held. A shared lock would let a second run go on over files half built.
TEST(PosixPlatformTest, TheRunLockIsExclusiveAndRefusesAtOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = dir.file("PARAM.DAT");
  {
    std::FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("6 0 2 0\n", f);
    std::fclose(f);
  }
  PosixPlatform holder;
  PosixPlatform other;
  EXPECT_FALSE(other.lock_held_elsewhere(name.c_str()));
  ASSERT_EQ(holder.lock_run(name.c_str()), Platform::RunLock::kTaken);

  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0) << "a shared lock beside the run's";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  EXPECT_EQ(other.lock_run(name.c_str()), Platform::RunLock::kBusy);
  EXPECT_TRUE(other.lock_held_elsewhere(name.c_str()));
  EXPECT_EQ(holder.lock_run(dir.file("missing").c_str()), Platform::RunLock::kUnavailable);
}

}  // namespace
}  // namespace qv
