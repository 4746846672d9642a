// Space allocation at the end of a file: growth by extension_size, the 0xFF fill in 512-byte
// pieces, the re-open after a complete fill, a failed fill that still allocates, the 0x7FFFFFFF
// bound.
#include "files/space.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "files/file_open.h"
#include "files/transfer.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(start_engine(e, 10, 4), kOk); }

  // An open data file with the given ends and extension, physical_end + 1 bytes long where that
  // is small enough to hold in memory.
  FileControlBlock& open_with(std::uint32_t logical, std::uint32_t physical,
                              std::uint16_t extension) {
    os.files["d"] = test::file_of({test::fixed_header()}, physical < 65536 ? physical + 1 : 64);
    EXPECT_EQ(open_file(e, 0, "d", 0), kOk);
    FileHeader& h = e.file_blocks[0].header;
    h.set_logical_end(logical);
    h.set_physical_end(physical);
    h.set_extension_size(extension);
    return e.file_blocks[0];
  }

  bool all_ff(std::uint32_t from, std::uint32_t to) {
    const Bytes& f = os.files["d"];
    if (f.size() <= to) return false;
    for (std::uint32_t i = from; i <= to; ++i) {
      if (f[i] != 0xFF) return false;
    }
    return true;
  }

  test::FakePlatform os;
  Engine e{os};
};

struct AllocCase {
  const char* name;
  std::uint32_t logical, physical;
  std::uint16_t extension, size;
  std::uint32_t result, logical_after, physical_after;
  int writes;     // fill writes
  bool reopened;  // handle closed and opened again
};
void PrintTo(const AllocCase& c, std::ostream* out) { *out << c.name; }

class AllocateTest : public SpaceTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocateTest, MovesTheEndsAndFillsTheExtension) {
  const AllocCase& c = GetParam();
  FileControlBlock& b = open_with(c.logical, c.physical, c.extension);
  const int writes = os.write_calls, opens = os.open_calls, closes = os.close_calls;
  e.errors.engine_error = 0;
  const Allocation got = allocate_space(e, b, c.size);
  EXPECT_EQ(got.position, c.result);
  EXPECT_EQ(got.code, kOk);
  EXPECT_EQ(e.errors.engine_error, 0);
  EXPECT_EQ(b.header.logical_end(), c.logical_after);
  EXPECT_EQ(b.header.physical_end(), c.physical_after);
  EXPECT_EQ(os.write_calls - writes, c.writes);
  EXPECT_EQ(os.open_calls - opens, c.reopened ? 1 : 0);
  EXPECT_EQ(os.close_calls - closes, c.reopened ? 1 : 0);
  if (c.writes > 0) {
    EXPECT_TRUE(all_ff(c.physical + 1, c.physical_after));
    EXPECT_EQ(os.files["d"].size(), c.physical_after + 1);
  }
  EXPECT_EQ(b.status, 'y');
  EXPECT_EQ(e.open_handle_count, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocateTest,
    ::testing::Values(
        AllocCase{"WithinThePhysicalEnd", 511, 767, 300, 128, 512, 639, 767, 0, false},
        AllocCase{"GrowsByOneExtension", 511, 511, 300, 100, 512, 611, 811, 1, true},
        AllocCase{"ExtensionNotAboveTheSize", 511, 511, 512, 512, 512, 1023, 1023, 0, false},
        // 512 bytes at 128 and 60 at 640: the file grows to exactly one extension, not 827
        AllocCase{"ShortFileGrowsToOneExtension", 127, 127, 700, 100, 128, 227, 699, 2, true},
        AllocCase{"ShortFilePastOneExtension", 99, 99, 150, 149, 100, 248, 248, 0, false},
        AllocCase{"WholePiecesOnly", 1023, 1023, 1024, 100, 1024, 1123, 2047, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpaceTest, TheEndMayNotPass0x7FFFFFFF) {
  FileControlBlock& b = open_with(0x7FFFFF00, 0x7FFFFFFF, 512);
  const FileHeader before = b.header;
  const Allocation refused = allocate_space(e, b, 0x100);
  EXPECT_EQ(refused.position, 0u);
  EXPECT_EQ(refused.code, FILE_TOO_LARGE_ERR);
  EXPECT_EQ(e.errors.engine_error, FILE_TOO_LARGE_ERR);
  EXPECT_EQ(b.header.bytes, before.bytes);
  e.errors.engine_error = 0;
  EXPECT_EQ(allocate_space(e, b, 0xFF).position, 0x7FFFFF01u);  // exactly 0x7FFFFFFF is allowed
  EXPECT_EQ(b.header.logical_end(), 0x7FFFFFFFu);
  EXPECT_EQ(e.errors.engine_error, 0);
}

// Every write of the fill failing in turn (and a full disk): the space is still allocated, only
// the extension ahead of need is lost; past the last write the allocation is the clean one.
TEST_F(SpaceTest, AFailedFillStillAllocates) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    test::FakePlatform fresh;
    Engine engine(fresh);
    ASSERT_EQ(start_engine(engine, 10, 4), kOk);
    fresh.files["d"] = test::file_of({test::fixed_header()}, 128);
    ASSERT_EQ(open_file(engine, 0, "d", 0), kOk);
    FileHeader& h = engine.file_blocks[0].header;
    h.set_logical_end(127);
    h.set_physical_end(127);
    h.set_extension_size(700);
    fresh.fail_write_at = fresh.write_calls + n;
    engine.errors.engine_error = 5;
    const Allocation got = allocate_space(engine, engine.file_blocks[0], 100);
    EXPECT_EQ(got.position, 128u);
    EXPECT_EQ(got.code, kOk);
    EXPECT_EQ(engine.errors.engine_error, n <= 2 ? 0 : 5);
    EXPECT_EQ(h.logical_end(), 227u);
    if (!fresh.fired) {
      EXPECT_EQ(h.physical_end(), 699u);
      EXPECT_EQ(n, 3);
      break;
    }
    EXPECT_EQ(h.physical_end(), 227u);
    EXPECT_EQ(fresh.close_calls, 0);  // no re-open after a failed fill
  }
}

TEST_F(SpaceTest, AFullDiskDuringTheFill) {
  FileControlBlock& b = open_with(511, 511, 300);
  os.disk_full_after = os.bytes_written + 100;
  e.errors.engine_error = 0;
  EXPECT_EQ(allocate_space(e, b, 100).position, 512u);
  EXPECT_EQ(e.errors.engine_error, 0);
  EXPECT_EQ(b.header.logical_end(), 611u);
  EXPECT_EQ(b.header.physical_end(), 611u);
  EXPECT_EQ(os.close_calls, 0);
}

TEST_F(SpaceTest, AFailedReopenRollsTheLogicalEndBack) {
  FileControlBlock& b = open_with(511, 511, 300);
  os.fail_open_at = os.open_calls + 1;
  const Allocation refused = allocate_space(e, b, 100);
  EXPECT_EQ(refused.position, 0u);
  EXPECT_EQ(refused.code, REOPEN_AFTER_EXTEND_ERR);
  EXPECT_EQ(e.errors.engine_error, REOPEN_AFTER_EXTEND_ERR);
  EXPECT_EQ(b.header.logical_end(), 511u);   // nothing was handed out
  EXPECT_EQ(b.header.physical_end(), 811u);  // the extension is on disk, all 0xFF
  EXPECT_TRUE(all_ff(512, 811));
}

TEST_F(SpaceTest, AMemberTakesItsSpaceFromTheHost) {
  os.files["ix"] = test::file_of({test::index_header(1), test::member_header(1)}, 512);
  ASSERT_EQ(open_file(e, 2, "ix", 0), kOk);
  FileControlBlock& member = e.file_blocks[3];
  const FileHeader member_before = member.header;
  EXPECT_EQ(allocate_space(e, member, 512).position, 512u);
  EXPECT_EQ(e.file_blocks[2].header.logical_end(), 1023u);
  EXPECT_EQ(member.header.bytes, member_before.bytes);
  EXPECT_EQ(e.file_blocks[2].header.physical_end(), 1023u);  // grown to one extension
  EXPECT_EQ(os.files["ix"].size(), 1024u);
}

}  // namespace
}  // namespace qv
