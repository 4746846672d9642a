// tests/platform/read_cache_platform_test.cc: the read caches in front of the POSIX platform,
// against files in a temporary directory. They must never show: every count, every byte read and
// every file left behind must be what plain lseek, read and write on a descriptor give. The main
// check runs the same seeded random operations through the caches (of several sizes, tiny ones
// included so that blocks are reused all the time) and through plain POSIX calls on a copy, and
// compares every result; the cases below it pin down the behaviours one by one.
#include "platform/read_cache_platform.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/posix_platform.h"
#include "tests/platform/real_files.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using namespace test_files;

struct CacheCase {
  const char* name;
  std::size_t block_cache_bytes;
  std::size_t read_ahead_bytes;
};

void PrintTo(const CacheCase& c, std::ostream* out) { *out << c.name; }

constexpr CacheCase kCacheCases[] = {
    {"default", ReadCachePlatform::Sizes{}.block_cache_bytes,
     ReadCachePlatform::Sizes{}.read_ahead_bytes},
    {"tiny", 2048, 1024},  // four blocks, reused all the time
    {"blocks only", 16384, 0},
    {"read-ahead only", 0, 4096},
    {"no caches", 0, 0},
};

TEST(ReadCacheTest, EveryResultMatchesPlainCallsWhateverTheCaches) {
  for (const CacheCase& c : kCacheCases) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      PosixPlatform posix;
      ReadCachePlatform os(posix, {c.block_cache_bytes, c.read_ahead_bytes});
      run_differential(os, c.name, seed * 7919u, 3000);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_TRUE(os.caching()) << "caching stopped";
    }
  }
}

// A small fixture for the single behaviours: one file of known bytes, and the platform.
class ReadCacheCase : public ::testing::TestWithParam<CacheCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    name_ = dir_.file("case.dat");
    bytes_ = pattern(10000, 3);
    put_file(name_, bytes_);
  }
  ReadCachePlatform::Sizes sizes() const {
    return {GetParam().block_cache_bytes, GetParam().read_ahead_bytes};
  }
  // Reads count bytes at position through handle h; the bytes moved, or empty with result < 0.
  Bytes read_at(Platform& os, int h, std::uint32_t position, std::size_t count,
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

TEST_P(ReadCacheCase, AReadAfterAWriteSeesTheWrittenBytesThroughEveryHandle) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, sizes());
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

TEST_P(ReadCacheCase, ShortReadsAtTheEndAreTheFilesOwn) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, sizes());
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

TEST_P(ReadCacheCase, PositionsFromTheLimitOnAreRefusedAndLeaveThePosition) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, sizes());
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

TEST_P(ReadCacheCase, AWriteIntoTheReadAheadRangeIsSeenByTheScan) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, sizes());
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

TEST_P(ReadCacheCase, NothingCachedOutlivesTruncationOrTheLastHandle) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, sizes());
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

INSTANTIATE_TEST_SUITE_P(Caches, ReadCacheCase, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s) {
                             if (ch == ' ' || ch == '-') ch = '_';
                           }
                           return s;
                         });

// Devices and directories are passed through with their own answers, and caching goes on.
TEST(ReadCacheTest, DevicesAndDirectoriesKeepTheirOwnBehaviour) {
  PosixPlatform posix;
  ReadCachePlatform os(posix, ReadCachePlatform::Sizes{});
  check_devices_and_directories(os);
  EXPECT_TRUE(os.caching());
}

// A handle that the platform beneath cannot identify is passed through; a write through it may
// reach a cached file all the same, so it drops what is cached, and the other handle reads the
// written bytes.
TEST(ReadCacheTest, AWriteThroughAHandleItCannotPlaceDropsWhatIsCached) {
  // Its next writable open gives a handle that it cannot identify.
  class Unplaced : public test::FakePlatform {
   public:
    int hidden = -1;
    int open_existing(const char* name) override {
      hidden = FakePlatform::open_existing(name);
      return hidden;
    }
    bool identify(int handle, FileIdentity& identity) override {
      return handle != hidden && FakePlatform::identify(handle, identity);
    }
  };
  Unplaced beneath;
  beneath.files["DATA.DAT"] = pattern(4096, 1);
  ReadCachePlatform os(beneath, ReadCachePlatform::Sizes{});
  const int reader = os.open_read_only("DATA.DAT");
  ASSERT_GE(reader, 0);
  Bytes got(512);
  ASSERT_TRUE(os.seek(reader, 1024));
  ASSERT_EQ(os.read(reader, got.data(), 512), 512);  // now cached
  const int writer = os.open_existing("DATA.DAT");
  ASSERT_GE(writer, 0);
  FileIdentity id;
  ASSERT_FALSE(beneath.identify(writer, id)) << "the writer is one the cache cannot place";
  const Bytes data(512, 0xEE);
  ASSERT_TRUE(os.seek(writer, 1024));
  ASSERT_EQ(os.write(writer, data.data(), 512), 512);
  const int reads = beneath.read_calls;
  ASSERT_TRUE(os.seek(reader, 1024));
  ASSERT_EQ(os.read(reader, got.data(), 512), 512);
  EXPECT_EQ(got, data);
  EXPECT_GT(beneath.read_calls, reads) << "read from beneath, not from a stale copy";
  EXPECT_TRUE(os.caching());
  EXPECT_TRUE(os.close(writer));
  EXPECT_TRUE(os.close(reader));
}

}  // namespace
}  // namespace qv
