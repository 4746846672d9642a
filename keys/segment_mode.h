// keys/segment_mode.h: the segment mode word of a key definition and the modes it may name.
// The low 4 bits select the mode, the higher bits are options. Which bytes of a record each mode
// takes, and how it transforms them, is keys/build_key.cc's; which modes exist is stated here,
// for the parameter file reader, the checker and the key builder alike.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint16_t kSegmentModeMask = 15;
inline constexpr std::uint16_t kSegmentComplement = 16;
// Asks for the translation table, which no part of the system installs.
inline constexpr std::uint16_t kSegmentTranslate = 32;

// What a segment of the mode reads from a record.
enum class SegmentSource : std::uint8_t {
  kBytes,      // modes 0-3, 8 and 9: segment_length bytes from segment_position on
  kField,      // modes 4 and 5: field number segment_position of the variable part
  kUndefined,  // modes 6, 7 and 10-15: no mode; the first key built of one stops the engine
};

// The source of the mode of a mode word (its options aside).
inline constexpr SegmentSource segment_source(std::uint16_t mode_word) {
  switch (mode_word & kSegmentModeMask) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 8:
    case 9:
      return SegmentSource::kBytes;
    case 4:
    case 5:
      return SegmentSource::kField;
    default:
      return SegmentSource::kUndefined;
  }
}

}  // namespace qv
