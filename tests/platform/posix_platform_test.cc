// tests/platform/posix_platform_test.cc: the real platform against files in a temporary directory.
// Its caches must never show: every count, every byte read and every file left behind must be
// what plain lseek, read and write on a descriptor give. The main check runs the same seeded
// random operations through the platform (with caches of several sizes, tiny ones included so
// that blocks are reused all the time) and through plain POSIX calls on a copy, and compares
// every result; the cases below it pin down the behaviours one by one.
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/qv_posix_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    for (const std::string& f : made_) ::unlink(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) {
    const std::string full = path_ + "/" + name;
    made_.push_back(full);
    return full;
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

void put_file(const std::string& name, const Bytes& bytes) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

Bytes file_bytes(const std::string& name) {
  Bytes out;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return out;
}

Bytes pattern(std::size_t size, std::uint8_t salt) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt + i / 251);
  return b;
}

// The plain behaviour: descriptor positions, lseek, and reads and writes repeated until all
// bytes, the end of the file or an error.
struct Plain {
  static int open(const char* name, int flags) { return ::open(name, flags | O_CLOEXEC, 0600); }
  static bool seek(int fd, std::uint32_t position) {
    if (position >= 0x80000000u) return false;
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
  }
  static long read(int fd, void* buffer, std::size_t count) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
      const ssize_t n = ::read(fd, p + done, count - done);
      if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
  static long write(int fd, const void* buffer, std::size_t count) {
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
      const ssize_t n = ::write(fd, p + done, count - done);
      if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
  static long long size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
};

struct CacheCase {
  const char* name;
  std::size_t block_cache_bytes;
  std::size_t read_ahead_bytes;
};

void PrintTo(const CacheCase& c, std::ostream* out) { *out << c.name; }

constexpr CacheCase kCacheCases[] = {
    {"default", PosixPlatform::CacheSizes{}.block_cache_bytes,
     PosixPlatform::CacheSizes{}.read_ahead_bytes},
    {"tiny", 2048, 1024},           // four blocks, reused all the time
    {"blocks only", 16384, 0},
    {"read-ahead only", 0, 4096},
    {"no caches", 0, 0},
};

// The same random operations on two copies of a file: one through the platform, one through
// plain calls. Up to three handles are open at once on the file, so that writes through one
// handle must reach what the others read.
void run_differential(const CacheCase& c, std::uint32_t seed, int steps) {
  SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string mine = dir.file("platform.dat");
  const std::string theirs = dir.file("plain.dat");
  std::mt19937 rng(seed);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const Bytes start = pattern(below(20000), static_cast<std::uint8_t>(seed));
  put_file(mine, start);
  put_file(theirs, start);

  PosixPlatform os(PosixPlatform::CacheSizes{c.block_cache_bytes, c.read_ahead_bytes});
  constexpr int kSlots = 3;
  int p[kSlots] = {-1, -1, -1};
  int q[kSlots] = {-1, -1, -1};
  auto open_slot = [&](int k) {
    switch (below(4)) {
      case 0:
        p[k] = os.open_read_only(mine.c_str());
        q[k] = Plain::open(theirs.c_str(), O_RDONLY);
        break;
      case 1:
        if (below(3) == 0) {  // a truncating create, while other handles hold the file
          p[k] = os.create_truncate(mine.c_str());
          q[k] = Plain::open(theirs.c_str(), O_RDWR | O_CREAT | O_TRUNC);
          break;
        }
        [[fallthrough]];
      default:
        p[k] = os.open_existing(mine.c_str());
        q[k] = Plain::open(theirs.c_str(), O_RDWR);
        break;
    }
    ASSERT_GE(p[k], 0);
    ASSERT_GE(q[k], 0);
  };
  open_slot(0);

  Bytes got(70000);
  Bytes want(70000);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int k = static_cast<int>(below(kSlots));
    if (p[k] < 0) {
      open_slot(k);
      continue;
    }
    const long long size = Plain::size(q[k]);
    const std::uint32_t op = below(100);
    if (op < 25) {
      std::uint32_t position;
      switch (below(5)) {
        case 0:
          position = 0x80000000u + below(0x7FFFFFFF);  // refused; the position stays
          break;
        case 1:
          position = (below(static_cast<std::uint32_t>(size / 512 + 2)) * 512) - below(2) * 128;
          break;
        default:
          position = below(static_cast<std::uint32_t>(size + 3000));
      }
      ASSERT_EQ(os.seek(p[k], position), Plain::seek(q[k], position)) << position;
    } else if (op < 60) {
      std::size_t count = below(5) == 0 ? 1 + below(3000) : 1 + below(300);
      if (below(100) == 0) count = 12000 + below(58000);  // scan windows, past the block cache
      const long a = os.read(p[k], got.data(), count);
      const long b = Plain::read(q[k], want.data(), count);
      ASSERT_EQ(a, b) << "read of " << count;
      if (a > 0) {
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(a)));
      }
    } else if (op < 70) {  // a forward scan in records, as the rescans read
      const std::size_t length = 32 + below(200);
      for (int r = 0; r < 40; ++r) {
        const long a = os.read(p[k], got.data(), length);
        const long b = Plain::read(q[k], want.data(), length);
        ASSERT_EQ(a, b);
        if (a > 0) {
          ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(a)));
        }
        if (a != static_cast<long>(length)) break;
      }
    } else if (op < 90) {
      const std::size_t count = below(4) == 0 ? 1 + below(2000) : 128 * (1 + below(4));
      const Bytes data = pattern(count, static_cast<std::uint8_t>(rng()));
      ASSERT_EQ(os.write(p[k], data.data(), count), Plain::write(q[k], data.data(), count));
    } else if (op < 94) {
      ASSERT_EQ(os.file_size(p[k]), Plain::size(q[k]));
    } else {
      ASSERT_EQ(os.close(p[k]), ::close(q[k]) == 0);
      p[k] = -1;
      q[k] = -1;
    }
  }
  for (int k = 0; k < kSlots; ++k) {
    if (p[k] >= 0) {
      EXPECT_TRUE(os.close(p[k]));
      ::close(q[k]);
    }
  }
  EXPECT_EQ(file_bytes(mine), file_bytes(theirs));
  EXPECT_TRUE(os.caching()) << "caching stopped";
}

TEST(PosixPlatformTest, EveryResultMatchesPlainCallsWhateverTheCaches) {
  for (const CacheCase& c : kCacheCases) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      run_differential(c, seed * 7919u, 3000);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A small fixture for the single behaviours: one file of known bytes, and the platform.
class PosixPlatformCase : public ::testing::TestWithParam<CacheCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    name_ = dir_.file("case.dat");
    bytes_ = pattern(10000, 3);
    put_file(name_, bytes_);
  }
  PosixPlatform::CacheSizes sizes() const {
    return {GetParam().block_cache_bytes, GetParam().read_ahead_bytes};
  }
  // Reads count bytes at position through handle h; the bytes moved, or empty with result < 0.
  Bytes read_at(PosixPlatform& os, int h, std::uint32_t position, std::size_t count,
                long* result = nullptr) {
    Bytes b(count);
    EXPECT_TRUE(os.seek(h, position));
    const long n = os.read(h, b.data(), count);
    if (result != nullptr) *result = n;
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  Bytes expected(std::size_t from, std::size_t count) const {
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(from + count));
  }

  TempDir dir_;
  std::string name_;
  Bytes bytes_;
};

TEST_P(PosixPlatformCase, AReadAfterAWriteSeesTheWrittenBytesThroughEveryHandle) {
  PosixPlatform os(sizes());
  const int a = os.open_existing(name_.c_str());
  const int b = os.open_read_only(name_.c_str());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Fill the caches: a node-like read and a forward scan.
  EXPECT_EQ(read_at(os, a, 1024, 512), expected(1024, 512));
  EXPECT_TRUE(os.seek(b, 2000));
  for (int r = 0; r < 10; ++r) {
    Bytes rec(100);
    ASSERT_EQ(os.read(b, rec.data(), 100), 100);
  }
  // Overwrite bytes inside both cached ranges, across a block boundary, from one handle.
  const Bytes data(300, 0xAB);
  ASSERT_TRUE(os.seek(a, 1400));
  ASSERT_EQ(os.write(a, data.data(), 300), 300);
  ASSERT_TRUE(os.seek(a, 2100));
  ASSERT_EQ(os.write(a, data.data(), 300), 300);
  std::memcpy(bytes_.data() + 1400, data.data(), 300);
  std::memcpy(bytes_.data() + 2100, data.data(), 300);
  EXPECT_EQ(read_at(os, a, 1024, 512), expected(1024, 512));
  EXPECT_EQ(read_at(os, b, 1024, 512), expected(1024, 512));
  EXPECT_EQ(read_at(os, b, 2000, 1000), expected(2000, 1000));
  EXPECT_TRUE(os.close(a));
  EXPECT_TRUE(os.close(b));
  EXPECT_EQ(file_bytes(name_), bytes_) << "the writes reached the file";
}

TEST_P(PosixPlatformCase, ShortReadsAtTheEndAreTheFilesOwn) {
  PosixPlatform os(sizes());
  const int h = os.open_existing(name_.c_str());
  ASSERT_GE(h, 0);
  long n = 0;
  EXPECT_EQ(read_at(os, h, 9960, 100, &n), expected(9960, 40));
  EXPECT_EQ(n, 40);
  Bytes rest(10);
  EXPECT_EQ(os.read(h, rest.data(), 10), 0) << "the position stands at the end";
  EXPECT_EQ(read_at(os, h, 12000, 100, &n), Bytes{});
  EXPECT_EQ(n, 0) << "beyond the end";
  // The same range again, after cached reads of everything before the end.
  EXPECT_EQ(read_at(os, h, 9000, 1000), expected(9000, 1000));
  EXPECT_EQ(read_at(os, h, 9990, 20, &n), expected(9990, 10));
  // A write that extends the file makes the bytes behind the old end readable.
  const Bytes tail(100, 0x5A);
  ASSERT_TRUE(os.seek(h, 10000));
  ASSERT_EQ(os.write(h, tail.data(), 100), 100);
  bytes_.insert(bytes_.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_at(os, h, 9960, 200, &n), expected(9960, 140));
  EXPECT_EQ(n, 140);
  // A write behind the end leaves a hole of zero bytes, as the file system does.
  ASSERT_TRUE(os.seek(h, 10500));
  ASSERT_EQ(os.write(h, tail.data(), 100), 100);
  Bytes hole(400, 0);
  EXPECT_EQ(read_at(os, h, 10100, 400), hole);
  EXPECT_EQ(os.file_size(h), 10600);
  EXPECT_TRUE(os.close(h));
}

TEST_P(PosixPlatformCase, PositionsFromTheLimitOnAreRefusedAndLeaveThePosition) {
  PosixPlatform os(sizes());
  const int h = os.open_existing(name_.c_str());
  ASSERT_GE(h, 0);
  EXPECT_TRUE(os.seek(h, 0x7FFFFFFFu)) << "the last position below the limit";
  EXPECT_TRUE(os.seek(h, 500));
  for (const std::uint32_t refused : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(os.seek(h, refused)) << refused;
  }
  Bytes b(10);
  ASSERT_EQ(os.read(h, b.data(), 10), 10);
  EXPECT_EQ(b, expected(500, 10)) << "a refused seek does not move the position";
  EXPECT_TRUE(os.close(h));
  EXPECT_FALSE(os.seek(h, 0)) << "a closed handle";
  EXPECT_EQ(os.read(h, b.data(), 10), -1);
  EXPECT_EQ(os.write(h, b.data(), 10), -1);
}

TEST_P(PosixPlatformCase, AWriteIntoTheReadAheadRangeIsSeenByTheScan) {
  PosixPlatform os(sizes());
  const int scan = os.open_read_only(name_.c_str());
  const int w = os.open_existing(name_.c_str());
  ASSERT_GE(scan, 0);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(os.seek(scan, 128));
  Bytes rec(128);
  std::size_t at = 128;
  for (int r = 0; r < 4; ++r, at += 128) {
    ASSERT_EQ(os.read(scan, rec.data(), 128), 128);
    EXPECT_EQ(rec, expected(at, 128));
  }
  // Change the records ahead of the scan, and one behind it, from the other handle; then a
  // deleted-record write-back through the scanning handle itself, as the rescan does.
  const Bytes mark(128, 0xFF);
  for (const std::uint32_t p : {256u, 768u, 1024u, 3072u}) {
    ASSERT_TRUE(os.seek(w, p));
    ASSERT_EQ(os.write(w, mark.data(), 128), 128);
    std::memcpy(bytes_.data() + p, mark.data(), 128);
  }
  for (; at < 4096; at += 128) {
    ASSERT_EQ(os.read(scan, rec.data(), 128), 128);
    ASSERT_EQ(rec, expected(at, 128)) << at;
  }
  EXPECT_EQ(read_at(os, scan, 256, 128), expected(256, 128));
  EXPECT_EQ(os.write(scan, mark.data(), 128), -1) << "a read-only handle";
  EXPECT_EQ(read_at(os, scan, 384, 128), expected(384, 128)) << "a failed write changes nothing";
  EXPECT_TRUE(os.close(scan));
  EXPECT_TRUE(os.close(w));
  EXPECT_EQ(file_bytes(name_), bytes_);
}

TEST_P(PosixPlatformCase, NothingCachedOutlivesTruncationOrTheLastHandle) {
  PosixPlatform os(sizes());
  const int h = os.open_existing(name_.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(read_at(os, h, 0, 4096), expected(0, 4096));
  // Truncated by a create while the first handle holds the file: both see an empty file.
  const int t = os.create_truncate(name_.c_str());
  ASSERT_GE(t, 0);
  long n = 0;
  EXPECT_EQ(read_at(os, h, 0, 100, &n), Bytes{});
  EXPECT_EQ(n, 0);
  const Bytes fresh = pattern(3000, 99);
  ASSERT_EQ(os.write(t, fresh.data(), fresh.size()), 3000);
  EXPECT_EQ(read_at(os, h, 0, 3000), fresh);
  EXPECT_TRUE(os.close(h));
  EXPECT_TRUE(os.close(t));
  // Changed by someone else once the platform has let go of it: a new open sees the change.
  const Bytes other = pattern(3000, 7);
  put_file(name_, other);
  const int again = os.open_existing(name_.c_str());
  ASSERT_GE(again, 0);
  EXPECT_EQ(read_at(os, again, 0, 3000), other);
  EXPECT_TRUE(os.close(again));
}

INSTANTIATE_TEST_SUITE_P(Caches, PosixPlatformCase, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s) {
                             if (ch == ' ' || ch == '-') ch = '_';
                           }
                           return s;
                         });

TEST(PosixPlatformTest, DevicesAndDirectoriesKeepTheirOwnBehaviour) {
  PosixPlatform os;
  const int null = os.open_existing("/dev/null");
  const int plain = Plain::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  ASSERT_GE(plain, 0);
  const Bytes data(64, 1);
  Bytes b(64);
  EXPECT_EQ(os.write(null, data.data(), 64), 64);
  EXPECT_EQ(os.read(null, b.data(), 64), 0);
  EXPECT_EQ(os.seek(null, 4096), Plain::seek(plain, 4096)) << "the device's own answer";
  EXPECT_TRUE(os.close(null));
  ::close(plain);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int d = os.open_read_only(dir.path().c_str());
  ASSERT_GE(d, 0);
  EXPECT_EQ(os.read(d, b.data(), 64), -1) << "a directory cannot be read";
  EXPECT_TRUE(os.sync(d));
  EXPECT_TRUE(os.close(d));
  EXPECT_EQ(os.open_existing(dir.file("missing").c_str()), -1);
  EXPECT_TRUE(os.caching());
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
