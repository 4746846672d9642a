// keys/build_key.h: building the key of a data record from its key definition.
// A key is the concatenation of up to three segments taken from the record, each transformed by
// its segment mode so that forward byte comparison orders it by its data type, optionally
// complemented; an index with duplicates appends the record position, most significant byte
// first.
#pragma once

#include <cstdint>

#include "keys/key_definition.h"
#include "keys/key_rule.h"
#include "keys/segment_mode.h"

namespace qv {

// b - 32 for the letters 0x61 to 0x7A; every other byte unchanged.
inline std::uint8_t upper_case(std::uint8_t b) {
  return (b >= 0x61 && b <= 0x7A) ? static_cast<std::uint8_t>(b - 32) : b;
}

// How the keys of one index are built: its definition, its rule, where the variable part of its
// data file's records begins, and the translation table (none is ever installed).
struct KeyRecipe {
  const KeyDefinition* definition = nullptr;
  KeyRule rule;
  std::uint32_t fields_start = 0;  // the data file's record_length: modes 4 and 5 read from here
  const std::uint16_t* translation_table = nullptr;
};

// The recipe of index k, whose header is `index`; `data` is the header of its definition's
// key_data_file.
KeyRecipe key_recipe(const KeyDefinitions& keys, std::int16_t k, const FileHeader& index,
                     const FileHeader& data);

// build_key's result for a segment of an undefined mode; the engine then stops with fatal
// kFatalUndefinedSegmentMode (226).
inline constexpr std::int16_t kUndefinedSegmentMode = -1;

// Builds the key of `record` (record_size bytes available) into `output` (>= 32 bytes); returns
// the key length, 0 for a null key, or kUndefinedSegmentMode.
// Bytes at or past record_size are never read: they read as spaces (0x20), and the field scan of
// modes 4 and 5 stops at record_size, so a missing field yields spaces. record_size is the
// record_length of a fixed-length record, the used_length of a variable-length record.
// A definition whose segments (and suffix) would not fit in 32 bytes, or with a negative segment
// length, builds no key (result 0); the parameter file reader refuses such definitions.
// REQUIRES: recipe.definition is set.
std::int16_t build_key(const KeyRecipe& recipe, const std::uint8_t* record,
                       std::uint32_t record_size, std::uint8_t* output, std::uint32_t position);

}  // namespace qv
