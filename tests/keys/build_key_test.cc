// Key building: every segment mode, the complement and translation options, the position
// suffix, the null-key rule, the record-length bounds and the result for undefined modes.
#include "keys/build_key.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int16_t kData = 0;   // the data file's number
constexpr std::int16_t kIndex = 1;  // the key number
constexpr std::uint8_t kUnwritten = 0xEE;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The recipe of an index whose definition the test fills.
class KeyFixture {
 public:
  KeyFixture() { define({}); }

  // Sets key 1's segments (the entry after the last gets position -1) and options.
  void define(const std::vector<KeySegment>& segments, std::uint8_t duplicates = 0,
              std::int16_t null_flag = 0, std::uint8_t null_char = 0x20,
              std::uint16_t record_length = 0) {
    KeyDefinition& d = keys.by_number[kIndex];
    d = KeyDefinition{};
    for (std::size_t i = 0; i < segments.size(); ++i) d.segments[i] = segments[i];
    if (segments.size() < kMaxSegments) d.segments[segments.size()].segment_position = -1;
    d.key_data_file = kData;
    d.null_key_flag = null_flag;
    d.null_key_char = null_char;
    FileHeader index;
    index.set_duplicate_flag(duplicates);
    FileHeader data;
    data.set_record_length(record_length);
    recipe = key_recipe(keys, kIndex, index, data);
  }

  // Builds the key of `record` with record_size = its size (or `size`); the output is 32 bytes
  // pre-filled, so that bytes the build must not touch can be checked.
  std::int16_t build(const Bytes& record, std::uint32_t position = 1, long size = -1) {
    output.fill(kUnwritten);
    const auto record_size =
        size < 0 ? static_cast<std::uint32_t>(record.size()) : static_cast<std::uint32_t>(size);
    return build_key(recipe, record.data(), record_size, output.data(), position);
  }

  Bytes key(std::int16_t length) const { return Bytes(output.begin(), output.begin() + length); }

  KeyDefinitions keys;
  KeyRecipe recipe;
  std::array<std::uint8_t, 32> output{};
};

struct BuildCase {
  const char* name;
  std::vector<KeySegment> segments;
  Bytes record;
  Bytes want;  // the key bytes; empty when the result must be 0
  std::uint8_t duplicates = 0;
  std::int16_t null_flag = 0;
  std::uint8_t null_char = 0x20;
  std::uint16_t record_length = 0;  // the data file's record_length (start of the variable part)
  long record_size = -1;            // -1: the whole record vector
  std::uint32_t position = 1;
};

// Record length 10, then the fields "AB" and "CDE".
const Bytes kVariable = cat(text("0123456789"), cat(text("AB"), cat({0}, cat(text("CDE"), {0}))));
const Bytes kVariableLower =
    cat(text("0123456789"), cat(text("ab"), cat({0}, cat(text("cde"), {0}))));

const BuildCase kCases[] = {
    {"Mode0CopiesSource", {{2, 3, 0}}, text("ABCDEFG"), text("CDE")},
    {"Mode3IsMode0", {{2, 3, 3}}, text("ABCDEFG"), text("CDE")},
    {"Mode1Reverses", {{0, 3, 1}}, {0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
    {"Mode2UpperCasesLettersOnly",
     {{0, 6, 2}},
     {0x61, 0x5A, 0x7B, 0xE9, 0x60, 0x7A},
     {0x41, 0x5A, 0x7B, 0xE9, 0x60, 0x5A}},
    {"HigherModeBitsIgnored", {{0, 2, 0x40 | 0x100 | 2}}, text("ab"), text("AB")},
    {"Mode4SkipsOneField", {{1, 5, 4}}, kVariable, text("CDE  "), 0, 0, 0x20, 10},
    {"Mode4FirstFieldCut", {{0, 1, 4}}, kVariable, text("A"), 0, 0, 0x20, 10},
    {"Mode4FirstFieldFilled", {{0, 4, 4}}, kVariable, text("AB  "), 0, 0, 0x20, 10},
    {"Mode5UpperCasesField", {{1, 5, 5}}, kVariableLower, text("CDE  "), 0, 0, 0x20, 10},
    {"Mode4ComplementFillToo", {{0, 3, 4 | 16}}, kVariable, {0xBE, 0xBD, 0xDF}, 0, 0, 0x20, 10},
    {"Mode8Minus2", {{0, 2, 8}}, {0xFE, 0xFF}, {0x7F, 0xFE}},
    {"Mode8Minus1", {{0, 2, 8}}, {0xFF, 0xFF}, {0x7F, 0xFF}},
    {"Mode8Zero", {{0, 2, 8}}, {0x00, 0x00}, {0x80, 0x00}},
    {"Mode8One", {{0, 2, 8}}, {0x01, 0x00}, {0x80, 0x01}},
    {"Mode9Minus2", {{0, 4, 9}}, {0x00, 0x00, 0x00, 0xC0}, {0x3F, 0xFF, 0xFF, 0xFF}},
    {"Mode9Minus1", {{0, 4, 9}}, {0x00, 0x00, 0x80, 0xBF}, {0x40, 0x7F, 0xFF, 0xFF}},
    {"Mode9One", {{0, 4, 9}}, {0x00, 0x00, 0x80, 0x3F}, {0xBF, 0x80, 0x00, 0x00}},
    {"Mode9ComplementOne", {{0, 4, 9 | 16}}, {0x00, 0x00, 0x80, 0x3F}, {0x40, 0x7F, 0xFF, 0xFF}},
    {"Mode9ComplementMinus1", {{0, 4, 9 | 16}}, {0x00, 0x00, 0x80, 0xBF}, {0xBF, 0x80, 0x00, 0x00}},
    {"Mode0Complement", {{0, 2, 16}}, text("AB"), {0xBE, 0xBD}},
    {"Mode1Complement", {{0, 2, 1 | 16}}, {0x00, 0x7F}, {0x80, 0xFF}},
    {"SegmentsInOrder",
     {{4, 2, 0}, {0, 2, 1}, {6, 1, 2}},
     {0x01, 0x02, 'x', 'x', 'P', 'Q', 'r'},
     {'P', 'Q', 0x02, 0x01, 'R'}},
    {"ListEndsAtNegativePosition", {{0, 1, 0}, {-1, 5, 0}}, text("ABC"), text("A")},
    {"PositionSuffixMostSignificantFirst",
     {{0, 2, 0}},
     text("AB"),
     {'A', 'B', 0x00, 0x01, 0x23, 0x45},
     1,
     0,
     0x20,
     0,
     -1,
     74565},
    {"SuffixFollowsEverySegment",
     {{0, 1, 0}, {1, 1, 16}},
     text("AB"),
     {'A', 0xBD, 0xFF, 0xFF, 0xFF, 0xFE},
     1,
     0,
     0x20,
     0,
     -1,
     0xFFFFFFFE},
    // Null keys: the test covers the segment bytes as produced, never the suffix.
    {"NullKeyDespiteSuffix", {{0, 2, 0}}, text("  "), {}, 1, 1, 0x20, 0, -1, 74565},
    {"NullKeyNeedsEveryByte", {{0, 2, 0}}, text(" x"), text(" x"), 0, 1, 0x20},
    {"NullKeyOnlyForFlag1", {{0, 2, 0}}, text("  "), text("  "), 0, 2, 0x20},
    {"NullKeyOfOtherChar", {{0, 3, 0}}, {0, 0, 0}, {}, 0, 1, 0x00},
    {"ComplementedBlankIsNotSpace", {{0, 2, 16}}, text("  "), {0xDF, 0xDF}, 0, 1, 0x20},
    {"ComplementedBlankIsNullAsDF", {{0, 2, 16}}, text("  "), {}, 0, 1, 0xDF},
    {"NoSegmentsIsNullWithFlag", {}, text("AB"), {}, 1, 1, 0x20},
    {"NoSegmentsNoSuffixIsEmpty", {}, text("AB"), {}, 0, 0, 0x20},
    {"NoSegmentsSuffixOnly", {}, text("AB"), {0x00, 0x00, 0x01, 0x02}, 1, 0, 0x20, 0, -1, 258},
    {"ZeroLengthSignedSegmentProducesNothing", {{0, 0, 9}, {0, 1, 8}}, {0x05}, {0x85}},
    // Bounds: nothing at or past record_size is read; such bytes read as spaces.
    {"FixedSegmentPastRecordReadsSpaces", {{1, 4, 0}}, text("ABC"), text("BC  ")},
    {"ReversedSegmentPastRecordReadsSpaces", {{1, 4, 1}}, text("ABC"), text("  CB")},
    {"SignedSegmentPastRecord", {{2, 2, 8}}, text("AB"), {0xA0, 0x20}},
    {"SegmentBeyondRecordIsBlank", {{40000 - 32768, 2, 2}}, text("ab"), text("  ")},
    {"StaleBytesPastUsedLengthIgnored",
     {{0, 4, 0}},
     text("ABCDEFG"),
     text("AB  "),
     0,
     0,
     0x20,
     0,
     2},
    {"FieldScanStopsAtUsedLength", {{1, 5, 4}}, kVariable, text("CD   "), 0, 0, 0x20, 10, 15},
    {"FieldWithoutZeroEndsAtUsedLength",
     {{0, 4, 4}},
     cat(text("0123456789"), text("ABCDEF")),
     text("ABC "),
     0,
     0,
     0x20,
     10,
     13},
    {"MissingFieldIsSpaces", {{3, 3, 4}}, kVariable, text("   "), 0, 0, 0x20, 10},
    {"NoVariablePartIsSpaces", {{0, 3, 5}}, text("0123456789"), text("   "), 0, 0, 0x20, 10},
    {"VariablePartStartsAfterRecordLength",
     {{0, 3, 4}},
     cat(text("01234"), cat({0}, text("XYZ"))),
     text("XYZ"),
     0,
     0,
     0x20,
     6},
    // Definitions a checked parameter file never holds build no key and write nothing.
    {"NegativeSegmentLengthBuildsNoKey", {{0, 40, 0}, {0, -36, 0}}, Bytes(40, 'A'), {}},
    {"SegmentsOver32BytesBuildNoKey", {{0, 30, 0}, {0, 3, 0}}, Bytes(40, 'A'), {}},
    {"SegmentsAndSuffixOver32BuildNoKey", {{0, 29, 0}}, Bytes(40, 'A'), {}, 1},
};

class BuildKeyTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildKeyTest, ProducesKey) {
  const BuildCase& c = GetParam();
  KeyFixture f;
  f.define(c.segments, c.duplicates, c.null_flag, c.null_char, c.record_length);
  const std::int16_t got = f.build(c.record, c.position, c.record_size);
  ASSERT_EQ(got, static_cast<std::int16_t>(c.want.size()));
  EXPECT_EQ(f.key(got), c.want);
  if (c.want.empty()) return;
  // Nothing is written past the key.
  for (std::size_t j = c.want.size(); j < f.output.size(); ++j) {
    EXPECT_EQ(f.output[j], kUnwritten) << "byte " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, BuildKeyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Built keys of ascending values ascend byte by byte, so the forward rule orders them.
TEST(BuildKey, SignedModesOrderAscendingValues) {
  KeyFixture f;
  const std::vector<std::pair<std::uint16_t, std::vector<Bytes>>> runs = {
      {8, {{0xFE, 0xFF}, {0xFF, 0xFF}, {0x00, 0x00}, {0x01, 0x00}, {0xFF, 0x7F}}},
      {9,
       {{0x00, 0x00, 0x00, 0xC0},
        {0x00, 0x00, 0x80, 0xBF},
        {0x00, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0x80, 0x3F},
        {0x00, 0x00, 0x00, 0x40}}},
  };
  for (const auto& [mode, values] : runs) {
    SCOPED_TRACE(mode);
    const auto len = static_cast<std::int16_t>(values[0].size());
    f.define({{0, len, mode}});
    Bytes previous;
    for (const Bytes& v : values) {
      ASSERT_EQ(f.build(v), len);
      const Bytes k = f.key(len);
      if (!previous.empty()) {
        EXPECT_LT(previous, k);
      }
      previous = k;
    }
  }
}

// An installed table translates after the mode and before the complement; only the low 8 bits
// of an entry count. Without a table (the engine never installs one) translation is skipped.
TEST(BuildKey, TranslationUsesTableWhenOneIsInstalled) {
  KeyFixture f;
  f.define({{0, 3, 2 | 32}});
  ASSERT_EQ(f.build(text("abc")), 3);
  EXPECT_EQ(f.key(3), text("ABC"));

  std::array<std::uint16_t, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    table[b] = static_cast<std::uint16_t>(0x1200 | (b ^ 0x01));
  }
  f.keys.translation_table = table.data();  // for the definitions below
  f.recipe.translation_table = table.data();
  ASSERT_EQ(f.build(text("abc")), 3);
  EXPECT_EQ(f.key(3), text("@CB"));
  f.define({{0, 3, 2 | 32 | 16}});
  ASSERT_EQ(f.build(text("abc")), 3);
  EXPECT_EQ(f.key(3), (Bytes{0xBF, 0xBC, 0xBD}));
}

// A record's key is independent of whatever the buffer held before it.
TEST(BuildKey, ShorterRecordAfterLongerOneKeepsStaleBytesOut) {
  KeyFixture f;
  f.define({{0, 4, 4}, {0, 4, 0}}, 0, 0, 0x20, 2);
  Bytes buffer = cat(text("XY"), cat(text("LONGFIELD"), {0}));
  ASSERT_EQ(f.build(buffer), 8);
  EXPECT_EQ(f.key(8), text("LONGXYLO"));
  // A later record of 4 bytes is read into the same buffer: "XY", then "AB" and no zero byte.
  buffer[2] = 'A';
  buffer[3] = 'B';
  ASSERT_EQ(f.build(buffer, 1, 4), 8);
  EXPECT_EQ(f.key(8), text("AB  XYAB"));
}

struct UndefinedMode {
  std::uint16_t mode_word;
  std::int16_t segment;  // which of two segments carries it
};

class UndefinedModeTest : public ::testing::TestWithParam<UndefinedMode> {};

// The key loader stops with fatal 226 on this result (tests/rebuild/index_examine_test.cc).
TEST_P(UndefinedModeTest, BuildsNoKeyAndSaysWhy) {
  KeyFixture f;
  const UndefinedMode c = GetParam();
  std::vector<KeySegment> segments = {{0, 1, 0}, {1, 1, 0}};
  segments[static_cast<std::size_t>(c.segment)].segment_mode = c.mode_word;
  f.define(segments);
  EXPECT_EQ(f.build(text("AB")), kUndefinedSegmentMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, UndefinedModeTest,
                         ::testing::Values(UndefinedMode{7, 0}, UndefinedMode{6, 0},
                                           UndefinedMode{10, 1}, UndefinedMode{11, 0},
                                           UndefinedMode{12, 0}, UndefinedMode{13, 0},
                                           UndefinedMode{14, 1}, UndefinedMode{15, 0},
                                           UndefinedMode{7 | 16, 0}, UndefinedMode{0x100 | 6, 1}));

}  // namespace
}  // namespace qv
