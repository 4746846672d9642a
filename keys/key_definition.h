// keys/key_definition.h: the key definition tables that the parameter file fills and
// build_key reads. One KeyDefinition per key number (the file number of an index or member).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int kMaxFileNumbers = 40;
inline constexpr int kMaxSegments = 3;
// The longest key, in bytes.
inline constexpr int kMaxKeyLength = 32;

struct KeySegment {
  std::int16_t segment_position = 0;  // byte offset (modes 4 and 5: fields to skip); <0 ends list
  std::int16_t segment_length = 0;
  std::uint16_t segment_mode = 0;     // low 4 bits: mode; 16: complement; 32: translation
};

struct KeyDefinition {
  KeySegment segments[kMaxSegments];
  std::int16_t key_data_file = 0;
  std::int16_t null_key_flag = 0;
  std::uint8_t null_key_char = 0;
};

}  // namespace qv
