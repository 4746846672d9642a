// keys/build_key.cc: segment modes, options, the position suffix and the null-key rule.
// Every record byte is read through record_byte(), which bounds the read by the record's own
// length: in a variable-length record the buffer may still hold stale bytes of a longer record
// read earlier, and those must never reach a key.
#include "keys/build_key.h"

#include "files/coding.h"
#include "keys/key_definition.h"

namespace qv {

namespace {

constexpr std::uint8_t kSpace = 0x20;
constexpr std::uint8_t kTopBit = 0x80;
constexpr std::int32_t kSuffixLength = 4;

// The record byte at `offset` (32-bit, so that position + length never wraps), or a space past
// the record's end.
inline std::uint8_t record_byte(const std::uint8_t* record, std::uint32_t record_size,
                                std::uint32_t offset) {
  return offset < record_size ? record[offset] : kSpace;
}

// Modes 4 and 5: field `skip` of the variable part, which begins at `start`, cut or filled with
// spaces to len bytes. The scan ends at record_size: missing fields read as empty.
void copy_field(const std::uint8_t* record, std::uint32_t record_size, std::uint32_t start,
                std::uint32_t skip, bool upper, std::uint8_t* out, std::uint32_t len) {
  std::uint32_t at = start;
  for (std::uint32_t f = 0; f < skip && at < record_size; ++f) {
    while (at < record_size && record[at] != 0) ++at;
    if (at < record_size) ++at;  // past the zero byte ending the field
  }
  std::uint32_t j = 0;
  for (; j < len && at < record_size && record[at] != 0; ++j, ++at) {
    out[j] = upper ? upper_case(record[at]) : record[at];
  }
  for (; j < len; ++j) out[j] = kSpace;
}

}  // namespace

KeyRecipe key_recipe(const KeyDefinitions& keys, std::int16_t k, const FileHeader& index,
                     const FileHeader& data) {
  return KeyRecipe{&keys.by_number[k], key_rule_of(index), data.record_length(),
                   keys.translation_table};
}

std::int16_t build_key(const KeyRecipe& recipe, const std::uint8_t* record,
                       std::uint32_t record_size, std::uint8_t* output, std::uint32_t position) {
  const KeyDefinition& def = *recipe.definition;
  const bool duplicates = recipe.rule.duplicates;

  // The parameter file reader refuses negative segment lengths and index creation refuses key
  // lengths above 32, so a definition that would overrun the 32-byte output never gets here from
  // an accepted parameter file. Should one arrive all the same, it builds no key rather than
  // writing past the caller's buffer.
  std::int32_t total = duplicates ? kSuffixLength : 0;
  for (int i = 0; i < kMaxSegments && def.segments[i].segment_position >= 0; ++i) {
    if (def.segments[i].segment_length < 0) return 0;
    total += def.segments[i].segment_length;
  }
  if (total > kMaxKeyLength) return 0;

  std::uint8_t* cursor = output;
  std::int16_t n = 0;
  for (int i = 0; i < kMaxSegments && def.segments[i].segment_position >= 0; ++i) {
    const KeySegment& seg = def.segments[i];
    const auto len = static_cast<std::uint32_t>(seg.segment_length);
    const auto from = static_cast<std::uint32_t>(seg.segment_position);
    const std::uint16_t mode = seg.segment_mode & kSegmentModeMask;
    bool complement = (seg.segment_mode & kSegmentComplement) != 0;
    const bool translate = (seg.segment_mode & kSegmentTranslate) != 0;
    n = static_cast<std::int16_t>(n + seg.segment_length);

    switch (mode) {
      case 0:
      case 3:
        for (std::uint32_t j = 0; j < len; ++j)
          cursor[j] = record_byte(record, record_size, from + j);
        break;
      case 2:
        for (std::uint32_t j = 0; j < len; ++j) {
          cursor[j] = upper_case(record_byte(record, record_size, from + j));
        }
        break;
      case 4:
      case 5: {
        copy_field(record, record_size, recipe.fields_start, from, mode == 5, cursor, len);
        break;
      }
      case 1:
      case 8:
      case 9:
        for (std::uint32_t j = 0; j < len; ++j) {
          cursor[j] = record_byte(record, record_size, from + len - 1 - j);
        }
        // The first key byte is the source's most significant byte, which carries the sign.
        if (mode != 1 && len > 0) {
          if ((cursor[0] & kTopBit) == 0) {
            cursor[0] = static_cast<std::uint8_t>(cursor[0] | kTopBit);
          } else if (mode == 8) {
            cursor[0] = static_cast<std::uint8_t>(cursor[0] & ~kTopBit);
          } else {
            // A negative sign-and-magnitude value: its magnitude bytes order backwards.
            complement = !complement;
          }
        }
        break;
      default:
        // The modes segment_source (keys/segment_mode.h) calls undefined.
        return kUndefinedSegmentMode;
    }

    // No part of the system installs a translation table and the parameter file reader refuses
    // segments asking for one; a null table therefore means no translation.
    if (translate && recipe.translation_table != nullptr) {
      for (std::uint32_t j = 0; j < len; ++j) {
        cursor[j] = static_cast<std::uint8_t>(recipe.translation_table[cursor[j]]);
      }
    }
    if (complement) {
      for (std::uint32_t j = 0; j < len; ++j)
        cursor[j] = static_cast<std::uint8_t>(255 - cursor[j]);
    }
    cursor += len;
  }

  std::int16_t key_length = n;
  if (duplicates) {
    store_u32_be(cursor, position);
    key_length = static_cast<std::int16_t>(n + kSuffixLength);
  }

  // The null-key test looks at the segment bytes as produced, never at the position suffix; a
  // key without segment bytes counts as null.
  if (def.null_key_flag == 1) {
    bool all_fill = true;
    for (std::int16_t j = 0; j < n && all_fill; ++j) all_fill = output[j] == def.null_key_char;
    if (all_fill) return 0;
  }
  return key_length;
}

}  // namespace qv
