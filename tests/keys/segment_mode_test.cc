// The segment modes: what each of the 16 reads from a record, and that the key builder refuses
// exactly the undefined ones, whatever option bits come with them.
#include "keys/segment_mode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "keys/build_key.h"

namespace qv {
namespace {

constexpr std::array<SegmentSource, 16> kSources = {
    SegmentSource::kBytes,     SegmentSource::kBytes,     SegmentSource::kBytes,
    SegmentSource::kBytes,     SegmentSource::kField,     SegmentSource::kField,
    SegmentSource::kUndefined, SegmentSource::kUndefined, SegmentSource::kBytes,
    SegmentSource::kBytes,     SegmentSource::kUndefined, SegmentSource::kUndefined,
    SegmentSource::kUndefined, SegmentSource::kUndefined, SegmentSource::kUndefined,
    SegmentSource::kUndefined,
};

constexpr std::uint16_t kOptionWords[] = {0, kSegmentComplement, kSegmentTranslate, 0x100, 0xFFF0};

TEST(SegmentModeTest, EachModeReadsWhatItsNumberSays) {
  for (std::uint16_t mode = 0; mode < 16; ++mode) {
    for (const std::uint16_t options : kOptionWords) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " options " << options);
      EXPECT_EQ(segment_source(static_cast<std::uint16_t>(mode | options)), kSources[mode]);
    }
  }
}

// The builder's own cases of the modes and segment_source name the same undefined modes.
TEST(SegmentModeTest, TheKeyBuilderRefusesExactlyTheUndefinedModes) {
  KeyDefinitions keys;
  const std::uint8_t record[] = {'A', 'B', 0, 'C', 0};
  for (std::uint16_t mode = 0; mode < 16; ++mode) {
    for (const std::uint16_t options : {std::uint16_t{0}, kSegmentComplement}) {
      const auto word = static_cast<std::uint16_t>(mode | options);
      SCOPED_TRACE(::testing::Message() << "mode word " << word);
      KeyDefinition& d = keys.by_number[1];
      d = KeyDefinition{};
      d.segments[0] = KeySegment{0, 2, word};
      d.segments[1].segment_position = -1;
      FileHeader index;
      FileHeader data;
      const KeyRecipe recipe = key_recipe(keys, 1, index, data);
      std::uint8_t key[32] = {};
      const std::int16_t built = build_key(recipe, record, sizeof record, key, 64);
      EXPECT_EQ(built == kUndefinedSegmentMode, segment_source(word) == SegmentSource::kUndefined)
          << "built " << built;
      if (segment_source(word) != SegmentSource::kUndefined) {
        EXPECT_EQ(built, 2);
      }
    }
  }
}

}  // namespace
}  // namespace qv
