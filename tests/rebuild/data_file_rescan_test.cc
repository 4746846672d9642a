// The fixed-length rescan: delete chain, active count and ends rebuilt from the slots alone,
// nothing but link bytes written, no seek while reading in order, and every failure reported.
#include "rebuild/data_file_rescan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rebuild/data_file_rescan_fixture.h"

namespace qv {
namespace {

using test::Bytes;
using test::Fault;
using test::FaultCase;
using test::OpenDataFile;

// Slots by letter: 'a' an active record, 'd' a deleted record with a stale link, 'f' a slot of
// extension fill (all 0xFF).
std::vector<Bytes> slots(std::uint16_t length, const std::string& kinds) {
  std::vector<Bytes> out;
  std::uint8_t letter = 0;
  for (char k : kinds) {
    if (k == 'a') {
      out.push_back(test::active_record(length, static_cast<std::uint8_t>('A' + letter)));
      letter = static_cast<std::uint8_t>((letter + 1) % 26);
    }
    if (k == 'd') out.push_back(test::deleted_record(length));
    if (k == 'f') out.push_back(Bytes(length, 0xFF));
  }
  return out;
}

// A header as the examination leaves it before the rescan, with stale chain and ends.
FileHeader stale_header(std::uint16_t length) {
  FileHeader h = test::fixed_header(length);
  h.set_update_flag(kUpdateFlagInProgress);
  h.set_delete_chain(0x00012345);
  h.set_logical_end(0x00054321);
  h.set_physical_end(0x00099999);
  h.set_addition_counter(41);
  return h;
}

// The chain as it lies in the file: from delete_chain through bytes 1-4 of each deleted record.
std::vector<std::uint32_t> chain_of(const Bytes& file, std::uint32_t head) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = head; p != 0 && out.size() < 100; p = load_u32_le(&file[p + 1])) {
    out.push_back(p);
    if (p + 5u > file.size()) break;
  }
  return out;
}

struct FixedCase {
  const char* name;
  std::uint16_t record_length;
  const char* kinds;
  std::size_t trailing;  // bytes of a partial record behind the last whole slot
  std::int32_t active;
  std::vector<std::uint32_t> chain;  // from the head down
  std::uint32_t end;
};

class FixedRescan : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedRescan, RebuildsChainCountAndEndsAndChangesOnlyLinks) {
  const FixedCase& c = GetParam();
  const Bytes before =
      test::fixed_file(stale_header(c.record_length), slots(c.record_length, c.kinds), c.trailing);
  OpenDataFile f(before);

  ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);

  const FileHeader& h = f.block->header;
  EXPECT_EQ(h.active_count(), c.active);
  EXPECT_EQ(h.delete_chain(), c.chain.empty() ? 0u : c.chain.front());
  EXPECT_EQ(chain_of(f.bytes(), h.delete_chain()), c.chain);
  EXPECT_EQ(h.logical_end(), c.end);
  EXPECT_EQ(h.physical_end(), c.end);
  EXPECT_EQ(h.addition_counter(), 41u);
  EXPECT_EQ(f.os.console, "");
  test::expect_only_links_changed(before, f.bytes(), c.record_length);
  // The header on disk is the examination's business: the rescan writes only slots.
  EXPECT_EQ(Bytes(f.bytes().begin(), f.bytes().begin() + kFileHeaderSize),
            Bytes(before.begin(), before.begin() + kFileHeaderSize));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, FixedRescan,
    ::testing::Values(
        // Five slots of 100 from 200, the second and fourth deleted.
        FixedCase{"SecondAndFourthDeleted", 100, "adada", 0, 3, {500, 300}, 699},
        FixedCase{"TrailingPartialRecord", 100, "adada", 50, 3, {500, 300}, 699},
        FixedCase{"NoWholeSlot", 100, "", 99, 0, {}, 199},
        FixedCase{"ExtensionFillJoinsTheChain", 50, "aaff", 20, 2, {300, 250}, 349},
        FixedCase{"FirstSlotAt128", 128, "dad", 0, 1, {384, 128}, 511},
        FixedCase{"ShortestRecord", 5, "dddda", 4, 1, {145, 140, 135, 130}, 154},
        FixedCase{"AllActive", 300, "aaa", 299, 3, {}, 1199},
        FixedCase{"AllDeleted", 64, "ddd", 0, 0, {256, 192, 128}, 319}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedRescanEnds, FileShorterThanTheFirstSlotEndsBeforeIt) {
  Bytes file = test::header_bytes(stale_header(100));
  file.resize(150, 0);  // the first slot would begin at 200
  OpenDataFile f(file);
  ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);
  EXPECT_EQ(f.block->header.active_count(), 0);
  EXPECT_EQ(f.block->header.delete_chain(), 0u);
  EXPECT_EQ(f.block->header.logical_end(), 199u);
  EXPECT_EQ(f.bytes(), file);
}

// From 65409 on, (r + 127) wraps 16 bits and the first slot would be computed as 0: the header
// would be scanned as a record and a 0xFF... link written over it.
TEST(FixedRescanEnds, FirstSlotOfTheLongestRecordsIsComputedIn32Bits) {
  for (std::uint16_t length : {std::uint16_t{65409}, std::uint16_t{65535}}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(first_slot_position(length), length);
    const Bytes before = test::fixed_file(stale_header(length), slots(length, "d"));
    OpenDataFile f(before);
    ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);
    EXPECT_EQ(f.block->header.delete_chain(), length);
    EXPECT_EQ(f.block->header.active_count(), 0);
    EXPECT_EQ(f.block->header.logical_end(), 2u * length - 1);
    test::expect_only_links_changed(before, f.bytes(), length);
    EXPECT_EQ(load_u32_le(&f.bytes()[length + 1u]), 0u);
  }
}

struct ProgressCase {
  std::size_t records;
  const char* console;
};

TEST(FixedRescanProgress, PrintsOneMarkPer128Records) {
  for (const ProgressCase c :
       {ProgressCase{127, ""}, ProgressCase{128, "d"}, ProgressCase{300, "dd"}}) {
    SCOPED_TRACE(c.records);
    OpenDataFile f(test::fixed_file(stale_header(10), slots(10, std::string(c.records, 'a'))));
    ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);
    EXPECT_EQ(f.os.console, c.console);
    EXPECT_EQ(f.block->header.active_count(), static_cast<std::int32_t>(c.records));
  }
}

// Reads follow each other without a seek; only the step back for a write-back of a deleted
// record, and the first read behind the header, move the handle.
TEST(FixedRescanSeeks, SequentialReadsIssueNoSeek) {
  struct SeekCase {
    const char* kinds;
    int seeks;
  };
  for (const SeekCase c : {SeekCase{"aaaaaaaaaa", 1}, SeekCase{"aadaadaada", 4}}) {
    SCOPED_TRACE(c.kinds);
    OpenDataFile f(test::fixed_file(stale_header(40), slots(40, c.kinds)));
    const int seeks = f.os.seek_calls;
    const int reads = f.os.read_calls;
    ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);
    EXPECT_EQ(f.os.seek_calls - seeks, c.seeks);
    EXPECT_EQ(f.os.read_calls - reads, 10);
  }
}

// A link that is right already is not written again: a chain that the interrupted update left
// intact costs no write, and only the stale links are rewritten.
TEST(FixedRescanWrites, WritesOnlyTheLinksThatAreNotRightAlready) {
  // Slots of 100 from 200: deleted at 300, 500 and 700, which must link to 0, 300 and 500.
  std::vector<Bytes> s = slots(100, "adadad");
  store_u32_le(&s[1][1], 0);
  store_u32_le(&s[3][1], 300);
  store_u32_le(&s[5][1], 999);  // stale
  const Bytes before = test::fixed_file(stale_header(100), s);
  OpenDataFile f(before);
  const int writes = f.os.write_calls;
  ASSERT_EQ(rescan_data_file(f.pool, f.r, *f.block), kOk);
  EXPECT_EQ(f.os.write_calls - writes, 1);
  EXPECT_EQ(chain_of(f.bytes(), f.block->header.delete_chain()),
            (std::vector<std::uint32_t>{700, 500, 300}));
  test::expect_only_links_changed(before, f.bytes(), 100);
}

class FixedRescanFault : public ::testing::TestWithParam<FaultCase> {};

// A fault in the middle of the file is not its end: the scan reports it and sets no ends, so the
// examination leaves update_flag 0xFF on disk.
TEST_P(FixedRescanFault, IsReportedAndNeverTruncatesTheFile) {
  const FaultCase& c = GetParam();
  const Bytes before = test::fixed_file(stale_header(100), slots(100, "adadaaaa"));
  OpenDataFile f(before);
  test::arm_fault(f.os, c, 30);
  EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), c.want);
  EXPECT_TRUE(f.os.fired);
  EXPECT_EQ(f.e.errors.engine_error, c.want);
  EXPECT_EQ(f.block->header.logical_end(), 0x00054321u);
  EXPECT_EQ(f.block->header.physical_end(), 0x00099999u);
  test::expect_only_links_changed(before, f.bytes(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FixedRescanFault,
    ::testing::Values(
        FaultCase{"ShortReadOfTheFourthSlot", Fault::kShortRead, 4, READ_FAILED_ERR},
        FaultCase{"NothingReadOfTheSixthSlot", Fault::kFailedRead, 6, READ_FAILED_ERR},
        FaultCase{"SeekToTheFirstSlotRefused", Fault::kFailedSeek, 1, SEEK_FAILED_ERR},
        // The second seek is the step back to write the first deleted record.
        FaultCase{"SeekBackForAWriteRefused", Fault::kFailedSeek, 2, SEEK_FAILED_ERR},
        FaultCase{"SecondWriteBackFails", Fault::kFailedWrite, 2, WRITE_FAILED_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

// Record lengths below 5 cannot hold a link and 0 would divide by zero: refused before any I/O.
TEST(FixedRescanGuards, RefusesRecordLengthsBelowFiveWithoutTouchingTheFile) {
  for (const int length : {0, 1, 4}) {
    SCOPED_TRACE(length);
    Bytes file = test::header_bytes(stale_header(static_cast<std::uint16_t>(length)));
    file.resize(400, 0xFF);
    OpenDataFile f(file);
    const int reads = f.os.read_calls;
    EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), DATA_LINE_ERR);
    EXPECT_EQ(f.e.errors.engine_error, DATA_LINE_ERR);
    EXPECT_EQ(f.os.read_calls, reads);
    EXPECT_EQ(f.os.write_calls, 0);
  }
}

TEST(FixedRescanGuards, RefusesARecordBufferShorterThanTheRecord) {
  OpenDataFile f(test::fixed_file(stale_header(100), slots(100, "dd")));
  f.r.record_buffer_size = 99;  // the buffer stays 100 bytes; the guard goes by the size
  EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), NO_RECORD_BUFFER_ERR);
  EXPECT_EQ(f.os.write_calls, 0);
}

TEST(RescanDispatch, RefusesFileTypesOtherThanFixedAndVariable) {
  for (const int type : {1, 3, -1}) {
    SCOPED_TRACE(type);
    FileHeader h = stale_header(100);
    h.set_file_type(static_cast<std::int16_t>(type));
    OpenDataFile f(test::fixed_file(h, slots(100, "dd")));
    const int reads = f.os.read_calls;
    EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), FILE_FORMAT_ERR);
    EXPECT_EQ(f.e.errors.engine_error, FILE_FORMAT_ERR);
    EXPECT_EQ(f.os.read_calls, reads);
    EXPECT_EQ(f.os.write_calls, 0);
  }
}

}  // namespace
}  // namespace qv
