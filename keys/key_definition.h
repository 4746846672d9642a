// keys/key_definition.h: the key definition tables that the parameter file fills and
// build_key reads. One KeyDefinition per key number (the file number of an index or member).
#pragma once

#include <cstdint>

#include "files/file_header.h"

namespace qv {

inline constexpr int kMaxFileNumbers = 40;
inline constexpr int kMaxSegments = 3;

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

// The key definitions of a run, by key number, as the parameter file fills them.
struct KeyDefinitions {
  KeyDefinition by_number[kMaxFileNumbers] = {};
  // No part of the system installs a translation table; segments asking for one are refused
  // when the parameter file is read.
  const std::uint16_t* translation_table = nullptr;
};

}  // namespace qv
