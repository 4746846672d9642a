// Record marks of variable-length data files and the space keys of their free-space index.
#include "files/record_mark.h"

#include <gtest/gtest.h>

#include <array>

#include "files/file_open.h"
#include "files/space.h"
#include "files/transfer.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;

// Each test starts with a variable-length file of 128 bytes open in block 0. os is declared before
// e because members are built in declaration order and the engine is constructed from the
// platform.
class RecordMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_engine(e, 4, 1), kOk);
    FileHeader h = test::variable_header();
    h.set_extension_size(512);
    os.files["v"] = test::file_of({h}, 128);
    ASSERT_EQ(open_file(e, 0, "v", 0), kOk);
  }

  test::FakePlatform os;
  Engine e{os};
  FileControlBlock& block() { return e.file_blocks[0]; }
};

TEST_F(RecordMarkTest, TheMarkLiesInTheSixBytesBeforeThePosition) {
  // Lengths are stored low byte first: after the mark 0xFAFA, 0x2C 0x01 is 0x012C = 300, and 0x08
  // 0x00 is 8.
  const std::uint8_t bytes[] = {0xFA, 0xFA, 0x2C, 0x01, 0x08, 0x00};
  // This overwrites the start of the header on disk. The read still works because the file type is
  // checked against the header already loaded into the block.
  std::copy(std::begin(bytes), std::end(bytes), os.files["v"].begin());
  const int seeks = os.seek_calls;
  RecordMark m;
  ASSERT_EQ(read_record_mark(e, block(), 6, m), kOk);
  EXPECT_EQ(m.mark, kMarkActive);
  EXPECT_EQ(m.area_length, 300);
  EXPECT_EQ(m.used_length, 8);
  EXPECT_EQ(os.seek_calls, seeks + 1);  // the open's header read left the handle at 64

  ASSERT_EQ(write_record_mark(e, block(), 100, RecordMark{kMarkFree, 0x1234, 0}), kOk);
  const Bytes& f = os.files["v"];
  EXPECT_EQ(Bytes(f.begin() + 94, f.begin() + 100), (Bytes{0xFD, 0xFD, 0x34, 0x12, 0, 0}));
  ASSERT_EQ(read_record_mark(e, block(), 100, m), kOk);
  EXPECT_EQ(m.area_length, 0x1234);
}

TEST_F(RecordMarkTest, PositionZeroIsRefusedWithoutIo) {
  const int reads = os.read_calls, writes = os.write_calls, seeks = os.seek_calls;
  RecordMark m{1, 2, 3};
  EXPECT_EQ(read_record_mark(e, block(), 0, m), MARK_AT_ZERO_ERR);
  EXPECT_EQ(e.errors.engine_error, MARK_AT_ZERO_ERR);
  EXPECT_EQ(m.mark, 1);
  e.errors.engine_error = 0;
  EXPECT_EQ(write_record_mark(e, block(), 0, m), MARK_AT_ZERO_ERR);
  EXPECT_EQ(e.errors.engine_error, MARK_AT_ZERO_ERR);
  EXPECT_EQ(os.read_calls, reads);
  EXPECT_EQ(os.write_calls, writes);
  EXPECT_EQ(os.seek_calls, seeks);
}

TEST_F(RecordMarkTest, AFixedLengthFileHasNoMarks) {
  // Position 200 lies beyond the file's 128 bytes, so getting FILE_TYPE_ERR also shows that the
  // type is checked before a read is tried.
  block().header.set_file_type(kFileTypeFixed);
  const int reads = os.read_calls;
  RecordMark m;
  EXPECT_EQ(read_record_mark(e, block(), 200, m), FILE_TYPE_ERR);
  EXPECT_EQ(e.errors.engine_error, FILE_TYPE_ERR);
  EXPECT_EQ(os.read_calls, reads);
}

TEST_F(RecordMarkTest, AMarkBeyondTheEndFailsToRead) {
  RecordMark m;
  // The mark would start at 394, past the end: the seek there succeeds and the read comes up
  // short. For position 3 the start is 0xFFFFFFFD, which the seek refuses.
  EXPECT_EQ(read_record_mark(e, block(), 400, m), READ_FAILED_ERR);
  EXPECT_EQ(read_record_mark(e, block(), 3, m), SEEK_FAILED_ERR);  // p - 6 wraps
}

// A node of the free-space index takes node_size + 6 bytes; its mark goes in front of it.
TEST_F(RecordMarkTest, ANodeAreaTakesItsMarkInFront) {
  // The area starts at 128, so the node itself starts at 134. Both lengths in the mark count the
  // node's 128 bytes without the six of the mark.
  const std::uint32_t at = allocate_space(e, block(), 128 + 6).position;
  ASSERT_EQ(at, 128u);
  const std::uint32_t node = at + 6;
  ASSERT_EQ(write_record_mark(e, block(), node, RecordMark{kMarkNode, 128, 128}), kOk);
  const Bytes& f = os.files["v"];
  EXPECT_EQ(Bytes(f.begin() + 128, f.begin() + 134), (Bytes{0xFB, 0xFB, 0x80, 0, 0x80, 0}));
  EXPECT_EQ(f[134], 0xFF);  // the rest of the extension is the fill
}

TEST(CheckRecordMark, KnowsThreeKinds) {
  test::FakePlatform os;
  Engine e(os);
  for (std::uint16_t good : {kMarkActive, kMarkNode, kMarkFree}) {
    e.errors.engine_error = 0;
    EXPECT_EQ(check_record_mark(e, RecordMark{good, 0, 0}), kOk) << good;
    EXPECT_EQ(e.errors.engine_error, 0);
  }
  // 0xFAFB mixes the bytes of two valid marks and 0xFCFC lies between two of them, so neither a
  // one-byte comparison nor a range test would do.
  for (std::uint16_t bad : {0x0000, 0xFFFF, 0xFAFB, 0xFCFC}) {
    e.errors.engine_error = 0;
    EXPECT_EQ(check_record_mark(e, RecordMark{bad, 0, 0}), BAD_MARK_ERR) << bad;
    EXPECT_EQ(e.errors.engine_error, BAD_MARK_ERR);
  }
}

struct SpaceKeyCase {
  std::uint16_t length;
  std::uint32_t position;
  std::array<std::uint8_t, 6> bytes;
};

// With high bytes first and the length ahead of the position, a plain byte-wise comparison sorts
// keys by length, then by position.
TEST(BuildSpaceKey, MostSignificantByteFirst) {
  constexpr SpaceKeyCase kCases[] = {
      {300, 0x345, {0x01, 0x2C, 0x00, 0x00, 0x03, 0x45}},
      {0x9C, 0, {0x00, 0x9C, 0, 0, 0, 0}},
      {0xFFFF, 0x89ABCDEF, {0xFF, 0xFF, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  for (const SpaceKeyCase& c : kCases) {
    // One byte more than the key needs: the 0x55 in key[6] must survive, which shows that the
    // builder stops after six.
    std::array<std::uint8_t, 7> key;
    key.fill(0x55);
    EXPECT_EQ(build_space_key(key.data(), c.length, c.position), 6);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), key.begin())) << c.length;
    EXPECT_EQ(key[6], 0x55);
  }
}

}  // namespace
}  // namespace qv
