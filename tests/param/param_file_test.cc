// The parameter file readers: field scanning, each line kind's checks and the file it reports,
// the key definition tables and the claims register.
#include "param/param_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

class ParamFileTest : public ::testing::Test {
 protected:
  // Opens `text` as the parameter file stream.
  ParameterStream& stream(const std::string& text) {
    os.files["P"] = test::FakePlatform::Bytes(text.begin(), text.end());
    const int id = os.open_text("P");
    s.emplace(ParameterStream{os, id});
    return *s;
  }
  void start(std::int16_t files) { ASSERT_EQ(start_engine_and_pool(pool, 3, files, 2), kOk); }
  // The next field of the stream as a name, or "" at its end: shows where a scan stopped.
  std::string rest() {
    std::string out;
    for (int c = next(); c >= 0; c = next()) out += static_cast<char>(c);
    return out;
  }
  int next() {
    if (s->pushed_back != ParameterStream::kNothingPushedBack) {
      const int c = s->pushed_back;
      s->pushed_back = ParameterStream::kNothingPushedBack;
      return c;
    }
    return os.text_getc(s->id);
  }
  // The refusal returned and the one left in the registers agree.
  void expect_error(const LineFailure& got, Status code, std::int16_t file) {
    EXPECT_EQ(got.code, code);
    EXPECT_EQ(got.file, file);
    EXPECT_EQ(e.errors.parameter_error, code);
    EXPECT_EQ(e.errors.parameter_error_file, file);
  }

  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;
  std::optional<ParameterStream> s;
};

// ---------------------------------------------------------------------------------------------
// Start-up line and the scanning of numbers.

struct StartCase {
  const char* text;
  Status want;
  std::int16_t buffers, key_files, sectors, data_files;  // when accepted
};

constexpr StartCase kStartCases[] = {
    {"6 2 2 1", kOk, 6, 2, 2, 1},
    {"\n\t 6\n\n2\t\t2 \n 1 ", kOk, 6, 2, 2, 1},  // any blanks, any line breaks
    {"+6 -0 2 1", kOk, 6, 0, 2, 1},
    {"3 37 1 3", kOk, 3, 37, 1, 3},                // 40 file numbers
    {"3 65535 1 41", kOk, 3, -1, 1, 41},           // 65535 is -1 in 16 bits: the sum is 40
    {"3 38 1 3", TOO_MANY_FILES_ERR, 0, 0, 0, 0},  // 41 file numbers
    {"6 2 2", START_LINE_ERR, 0, 0, 0, 0},         // the file ends
    {"", START_LINE_ERR, 0, 0, 0, 0},
    {"6 2 x 1", START_LINE_ERR, 0, 0, 0, 0},      // not a number
    {"6 2 - 1", START_LINE_ERR, 0, 0, 0, 0},      // a sign without digits
    {"6 65536 2 1", START_LINE_ERR, 0, 0, 0, 0},  // beyond 16 bits
    {"6 65537 2 1", START_LINE_ERR, 0, 0, 0, 0},  // would wrap to 1
    {"6 -32769 2 1", START_LINE_ERR, 0, 0, 0, 0},
    {"6 99999999999999999999 2 1", START_LINE_ERR, 0, 0, 0, 0},
    {"-32768 0 2 0", kOk, -32768, 0, 2, 0},  // the reader takes it; start-up refuses it
};

TEST_F(ParamFileTest, StartLine) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.text);
    Engine fresh(os);
    NodePool fresh_pool{fresh};
    RebuildContext context;
    StartLine line;
    const LineFailure got = read_start_line(fresh, context, stream(c.text), line);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.file, 0);
    EXPECT_EQ(fresh.errors.parameter_error, c.want);
    EXPECT_EQ(fresh.errors.parameter_error_file, 0);
    if (c.want == kOk) {
      EXPECT_EQ(line.buffer_count, c.buffers);
      EXPECT_EQ(line.key_file_count, c.key_files);
      EXPECT_EQ(line.node_sectors, c.sectors);
      EXPECT_EQ(context.data_file_count, c.data_files);
    }
  }
}

TEST_F(ParamFileTest, ANumberEndsAtItsFirstNonDigitWhichTheNextFieldReads) {
  start(5);
  DataFileLine line;
  ASSERT_EQ(read_data_file_line(e, r, stream("1 D.DAT 100 0 0 2x REST"), line).code, kOk);
  EXPECT_EQ(line.key_count, 2);
  EXPECT_EQ(rest(), "x REST");
}

// ---------------------------------------------------------------------------------------------
// Data file lines.

const std::string k31(31, 'N');
const std::string k32(32, 'N');

struct DataCase {
  std::string text;
  Status want;
  std::int16_t file;  // reported (the held number starts at 3, as if from an earlier line)
};

TEST_F(ParamFileTest, DataFileLineChecksAndTheFileReported) {
  const DataCase cases[] = {
      {"1 D.DAT 128 1024 0 2", kOk, 0},
      {"1 " + k31 + " 128 1024 0 2", kOk, 0},
      {"1 " + k32 + " 128 1024 0 2", DATA_LINE_ERR, 1},  // the name does not fit
      {"1 D.DAT 128 1024 0", DATA_LINE_ERR, 1},
      {"x D.DAT 128 1024 0 2", DATA_LINE_ERR, 3},  // first field not read: number as held
      {"65537 D.DAT 128 1024 0 2", DATA_LINE_ERR, 3},
      {"", DATA_LINE_ERR, 3},
      {"1 D.DAT 4 1024 0 0", DATA_LINE_ERR, 1},  // fixed records need 5 bytes
      {"1 D.DAT 0 1024 0 0", DATA_LINE_ERR, 1},
      {"1 D.DAT 5 1024 0 0", kOk, 0},
      {"1 D.DAT 0 1024 4 0", kOk, 0},       // a variable file's fixed part may be 0
      {"1 D.DAT 65535 65535 0 0", kOk, 0},  // sizes above 32767 are kept
      {"1 D.DAT 100 1024 0 7", TOO_MANY_KEYS_ERR, 1},
      {"1 D.DAT 100 1024 0 -1", kOk, 0},
      {"5 D.DAT 100 1024 0 0", FILE_NUMBER_RANGE_ERR, 5},  // the file count is 5
      {"-1 D.DAT 100 1024 0 0", FILE_NUMBER_RANGE_ERR, -1},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.text);
    Engine fresh(os);
    NodePool fresh_pool{fresh};
    ASSERT_EQ(start_engine_and_pool(fresh_pool, 3, 5, 2), kOk);
    RebuildContext context;
    DataFileLine line;
    line.data_file_number = 3;
    std::strcpy(line.data_file_name, "OLD");
    const LineFailure got = read_data_file_line(fresh, context, stream(c.text), line);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.file, c.file);
    if (c.want != kOk) {
      EXPECT_EQ(fresh.errors.parameter_error, c.want);
      EXPECT_EQ(fresh.errors.parameter_error_file, c.file);
    } else {
      EXPECT_EQ(line.data_file_number, 1);
      EXPECT_EQ(context.file_number_taken[1], 1);
    }
  }
}

TEST_F(ParamFileTest, DataFileLineFieldsAsRead) {
  start(5);
  DataFileLine line;
  ASSERT_EQ(read_data_file_line(e, r, stream("2 CUSTOMER.DAT 40000 50000 4 6"), line).code, kOk);
  EXPECT_EQ(line.data_file_number, 2);
  EXPECT_STREQ(line.data_file_name, "CUSTOMER.DAT");
  EXPECT_EQ(static_cast<std::uint16_t>(line.record_length), 40000);
  EXPECT_EQ(static_cast<std::uint16_t>(line.extension_size), 50000);
  EXPECT_EQ(line.file_mode, 4);
  EXPECT_EQ(line.key_count, 6);
}

TEST_F(ParamFileTest, ALongNameIsNotCutIntoTheNextField) {
  start(5);
  DataFileLine line;
  std::strcpy(line.data_file_name, "OLD");
  expect_error(read_data_file_line(e, r, stream("1 " + k32 + "9 128 1024 0 2"), line),
               DATA_LINE_ERR, 1);
  EXPECT_STREQ(line.data_file_name, "OLD");  // nothing of the long name was stored
  EXPECT_EQ(line.record_length, 0);          // and its tail did not become the record length
  EXPECT_EQ(r.file_number_taken[1], 0);
}

TEST_F(ParamFileTest, ClaimsRegister) {
  start(5);
  EXPECT_EQ(claim_file_number(e, r, 0).code, kOk);
  EXPECT_EQ(claim_file_number(e, r, 4).code, kOk);
  expect_error(claim_file_number(e, r, 4), FILE_NUMBER_IN_USE_ERR, 4);
  expect_error(claim_file_number(e, r, 5), FILE_NUMBER_RANGE_ERR, 5);
  expect_error(claim_file_number(e, r, -3), FILE_NUMBER_RANGE_ERR, -3);
  EXPECT_EQ(r.file_number_taken[0], 1);
  EXPECT_EQ(r.file_number_taken[1], 0);
  EXPECT_EQ(r.file_number_taken[4], 1);

  // Two data file lines with one number: the second fails with 46 and that number.
  DataFileLine line;
  ASSERT_EQ(read_data_file_line(e, r, stream("2 A.DAT 100 0 0 0 2 B.DAT 100 0 0 0"), line).code,
            kOk);
  expect_error(read_data_file_line(e, r, *s, line), FILE_NUMBER_IN_USE_ERR, 2);
}

TEST_F(ParamFileTest, NothingIsInRangeOfAnEngineWithNoFileNumbers) {
  start(0);
  expect_error(claim_file_number(e, r, 0), FILE_NUMBER_RANGE_ERR, 0);
}

// ---------------------------------------------------------------------------------------------
// Index, member and segment lines, and the key definition tables.

class KeyLineTest : public ParamFileTest {
 protected:
  void SetUp() override {
    start(40);
    data.data_file_number = 0;
    std::strcpy(data.data_file_name, "D.DAT");
    data.record_length = 128;
    data.file_mode = 0;
    r.file_number_taken[0] = 1;
  }
  Status index_line(const std::string& text, std::int16_t j = 0) {
    return read_index_line(e, r, stream(text), data, j, index).code;
  }
  DataFileLine data;
  IndexLine index;
  MemberLine member;
};

TEST_F(KeyLineTest, TheWorkedExampleFillsTheTables) {
  ASSERT_EQ(index_line("1 CUST.IDX 10 0 1 1 512 0 0 32 2\n0 4 0\n10 2 0\n"
                       "2 8 0 0 0 32 1\n20 8 2\n"),
            kOk);
  EXPECT_EQ(index.key_number, 1);
  EXPECT_STREQ(index.index_file_name, "CUST.IDX");
  EXPECT_EQ(index.key_length, 10);
  EXPECT_EQ(index.duplicate_flag, 1);
  EXPECT_EQ(index.member_count, 1);
  EXPECT_EQ(index.extension_size, 512);
  EXPECT_EQ(r.file_number_taken[1], 1);
  const KeyDefinition& host = r.keys.by_number[1];
  EXPECT_EQ(host.key_data_file, 0);
  EXPECT_EQ(host.null_key_flag, 0);
  EXPECT_EQ(host.null_key_char, 32);
  EXPECT_EQ(host.segments[0].segment_position, 0);
  EXPECT_EQ(host.segments[0].segment_length, 4);
  EXPECT_EQ(host.segments[1].segment_position, 10);
  EXPECT_EQ(host.segments[1].segment_length, 2);
  EXPECT_EQ(host.segments[2].segment_position, -1);  // two segments: the list ends here

  ASSERT_EQ(read_member_line(e, r, *s, data, 1, 2, member).code, kOk);
  EXPECT_EQ(member.key_number, 2);
  EXPECT_EQ(member.key_length, 8);
  EXPECT_EQ(member.duplicate_flag, 0);
  const KeyDefinition& m = r.keys.by_number[2];
  EXPECT_EQ(m.key_data_file, 0);
  EXPECT_EQ(m.segments[0].segment_position, 20);
  EXPECT_EQ(m.segments[0].segment_mode, 2);
  EXPECT_EQ(m.segments[1].segment_position, -1);
  EXPECT_EQ(r.file_number_taken[2], 0);  // a member's number is not claimed
  EXPECT_EQ(claim_file_number(e, r, 2).code, kOk);
}

TEST_F(KeyLineTest, ThreeSegmentsHaveNoEndMarker) {
  ASSERT_EQ(index_line("3 X.IDX 9 0 0 0 512 0 1 200 3 0 3 0 5 3 1 40 3 16"), kOk);
  const KeyDefinition& k = r.keys.by_number[3];
  EXPECT_EQ(k.segments[2].segment_position, 40);
  EXPECT_EQ(k.segments[2].segment_mode, 16);
  EXPECT_EQ(k.null_key_flag, 1);
  EXPECT_EQ(k.null_key_char, 200);
  EXPECT_EQ(r.keys.by_number[4].segments[0].segment_position, 0);  // nothing written past it
}

TEST_F(KeyLineTest, ANegativeSegmentCountMarksTheKeysOwnFirstEntry) {
  KeyDefinition& before = r.keys.by_number[4];
  before.segments[2] = KeySegment{7, 7, 7};
  before.key_data_file = 9;
  before.null_key_flag = 9;
  before.null_key_char = 9;
  ASSERT_EQ(index_line("5 X.IDX 0 0 0 0 512 0 0 32 -1 NEXT"), kOk);
  EXPECT_EQ(r.keys.by_number[5].segments[0].segment_position, -1);
  EXPECT_EQ(before.segments[2].segment_position, 7);
  EXPECT_EQ(before.key_data_file, 9);
  EXPECT_EQ(before.null_key_flag, 9);
  EXPECT_EQ(before.null_key_char, 9);
  EXPECT_EQ(rest(), " NEXT");  // no segment line was read
}

struct KeyCase {
  std::string text;  // index line and segment lines
  Status want;
  std::int16_t file;
};

TEST_F(KeyLineTest, IndexAndSegmentLineChecks) {
  const KeyCase cases[] = {
      {"1 X.IDX 10 0 1 0 512 0 0 32 2 0 4 0 10 2 0", kOk, 0},
      {"1 X.IDX 6 0 1 0 512 0 0 32 2 0 4 0 10 2 0", SEGMENT_LENGTH_ERR, 1},  // 6 - 6 is not 4
      {"1 X.IDX 6 0 0 0 512 0 0 32 2 0 4 0 10 2 0", kOk, 0},
      {"1 X.IDX 6 0 2 0 512 0 0 32 2 0 4 0 10 2 0", kOk, 0},  // only 1 means duplicates
      // A flag of 257 is held as its low byte, 1: duplicates, as the header will say.
      {"1 X.IDX 10 0 257 0 512 0 0 32 2 0 4 0 10 2 0", kOk, 0},
      {"1 X.IDX 6 0 257 0 512 0 0 32 2 0 4 0 10 2 0", SEGMENT_LENGTH_ERR, 1},
      {"1 X.IDX 6 0 256 0 512 0 0 32 2 0 4 0 10 2 0", kOk, 0},
      {"1 X.IDX 10 0 1 0 512 0 0 32", INDEX_LINE_ERR, 2},
      {"1 X.IDX 10 0 1 0 512 0 zero 32 2", INDEX_LINE_ERR, 2},
      {"1 " + k32 + " 10 0 1 0 512 0 0 32 2", INDEX_LINE_ERR, 2},
      {"1 X.IDX 10 0 1 0 512 0 0 32 4", TOO_MANY_SEGMENTS_ERR, 1},
      {"0 X.IDX 4 0 0 0 512 0 0 32 1 0 4 0", FILE_NUMBER_IN_USE_ERR, 0},  // the data file's
      {"40 X.IDX 4 0 0 0 512 0 0 32 1 0 4 0", FILE_NUMBER_RANGE_ERR, 40},
      {"1 X.IDX 10 0 1 0 512 0 0 32 2 0 4 0 10 2", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 10 0 1 0 512 0 0 32 2 0 4 0 ten 2 0", SEGMENT_LINE_ERR, 1},
      // Lengths that add up but copy 100 bytes into the key, or divide by zero at creation.
      {"1 X.IDX 4 0 0 0 512 0 0 32 2 0 100 0 0 -96 0", SEGMENT_LENGTH_ERR, 1},
      {"1 X.IDX -4 0 0 0 512 0 0 32 1 0 -4 0", SEGMENT_LENGTH_ERR, 1},
      {"1 X.IDX 4 0 0 0 512 0 0 32 1 -1 4 0", SEGMENT_LENGTH_ERR, 1},
      // Three lengths whose 16-bit sum wraps back to the key length (field segments, which
      // may exceed a fixed record).
      {"1 X.IDX 4 0 0 0 512 0 0 32 3 0 32767 4 0 32767 4 0 6 4", SEGMENT_LENGTH_ERR, 1},
      // Translation option: no table exists.
      {"1 X.IDX 4 0 0 0 512 0 0 32 1 0 4 32", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 4 0 0 0 512 0 0 32 1 0 4 48", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 4 0 0 0 512 0 0 32 1 0 4 16", kOk, 0},  // complement is fine
      // Fixed segments must end inside the 128-byte record; field modes and undefined ones
      // are not compared.
      {"1 X.IDX 8 0 0 0 512 0 0 32 1 120 8 0", kOk, 0},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 0", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 1", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 2", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 3", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 8", SEGMENT_LINE_ERR, 1},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 25", SEGMENT_LINE_ERR, 1},  // mode 9 + complement
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 4", kOk, 0},
      {"1 X.IDX 9 0 0 0 512 0 0 32 1 120 9 7", kOk, 0},  // stops the run when built instead
      {"1 X.IDX 4 0 0 0 512 0 0 32 1 32767 4 0", SEGMENT_LINE_ERR, 1},  // 32-bit sum
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.text);
    Engine fresh(os);
    NodePool fresh_pool{fresh};
    ASSERT_EQ(start_engine_and_pool(fresh_pool, 3, 40, 2), kOk);
    RebuildContext context;
    context.file_number_taken[0] = 1;
    IndexLine line;
    const LineFailure got = read_index_line(fresh, context, stream(c.text), data, 2, line);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.file, c.file);
    if (c.want != kOk) {
      EXPECT_EQ(fresh.errors.parameter_error, c.want);
      EXPECT_EQ(fresh.errors.parameter_error_file, c.file);
    }
  }
}

TEST_F(KeyLineTest, FixedSegmentsOfAVariableFileMayReachPastItsFixedPart) {
  data.file_mode = 4;
  data.record_length = 10;
  EXPECT_EQ(index_line("1 X.IDX 20 0 0 0 512 0 0 32 1 5 20 0"), kOk);
}

TEST_F(KeyLineTest, TheDuplicateFlagIsHeldAsItsLowByte) {
  ASSERT_EQ(index_line("1 X.IDX 10 0 257 0 512 0 0 32 2 0 4 0 10 2 0 "
                       "2 10 0 -255 0 32 1 0 6 0"),
            kOk);
  EXPECT_EQ(index.duplicate_flag, 1);
  ASSERT_EQ(read_member_line(e, r, *s, data, 1, 2, member).code, kOk);
  EXPECT_EQ(member.duplicate_flag, 1);  // -255 is 0xFF01: low byte 1
}

TEST_F(KeyLineTest, MemberLineChecks) {
  const struct {
    const char* text;
    std::int32_t expected;
    Status want;
  } cases[] = {
      {"2 8 0 0 0 32 1 20 8 2", 2, kOk},
      {"2 8 0 0 0 32", 2, MEMBER_LINE_ERR},
      {"2 8 0 0 0 x 1 20 8 2", 2, MEMBER_LINE_ERR},
      {"3 8 0 0 0 32 1 20 8 2", 2, MEMBER_KEY_NUMBER_ERR},  // n + 2 where n + 1 was expected
      {"2 8 0 0 0 32 4 20 8 2", 2, TOO_MANY_SEGMENTS_ERR},
      {"2 8 0 0 0 32 1 20 7 2", 2, SEGMENT_LENGTH_ERR},
      {"2 8 0 0 0 32 1 20 8", 2, SEGMENT_LINE_ERR},
      {"39 8 0 0 0 32 1 20 8 2", 39, kOk},
      // Outside the key definition table: refused before anything is stored.
      {"40 8 0 0 0 32 1 20 8 2", 40, FILE_NUMBER_RANGE_ERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Engine fresh(os);
    NodePool fresh_pool{fresh};
    ASSERT_EQ(start_engine_and_pool(fresh_pool, 3, 40, 2), kOk);
    MemberLine line;
    const LineFailure got = read_member_line(fresh, r, stream(c.text), data, 1, c.expected, line);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.file, c.want == kOk ? 0 : c.expected);
    if (c.want != kOk) {
      EXPECT_EQ(fresh.errors.parameter_error, c.want);
      EXPECT_EQ(fresh.errors.parameter_error_file, c.expected);
    } else {
      EXPECT_EQ(r.keys.by_number[c.expected].segments[0].segment_position, 20);
    }
  }
}

TEST_F(KeyLineTest, AMemberKeyNumberOf40StoresNothing) {
  KeyDefinition& last = r.keys.by_number[39];
  last.segments[0] = KeySegment{1, 2, 3};
  MemberLine line;
  EXPECT_EQ(read_member_line(e, r, stream("40 8 0 0 0 32 1 20 8 2"), data, 1, 40, line).code,
            FILE_NUMBER_RANGE_ERR);
  EXPECT_EQ(last.segments[0].segment_position, 1);
  EXPECT_EQ(rest(), " 20 8 2");  // its segment line was not read
}

}  // namespace
}  // namespace qv
