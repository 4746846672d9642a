// keys/key_rule.h: the rule by which the keys of one index are ordered and built: the order of
// its key type, its key length and whether duplicates are allowed. A plain value, taken from
// the index's header; comparing keys needs nothing else.
#pragma once

#include <cstdint>

#include "files/file_header.h"

namespace qv {

// The order of a key type: 0, 4, 8 and 12 compare forward, 1 in reverse; bit 16 is ignored
// (17 compares as 1). Any other type has no order: at the first comparison of such keys the
// engine stops with fatal kFatalUnknownKeyType (210).
enum class CompareRule { kForward, kReverse, kNone };
inline constexpr std::uint8_t kIgnoredKeyTypeBit = 16;
inline CompareRule compare_rule(std::uint8_t key_type) {
  switch (key_type & ~kIgnoredKeyTypeBit) {
    case 0:
    case 4:
    case 8:
    case 12:
      return CompareRule::kForward;
    case 1:
      return CompareRule::kReverse;
    default:
      return CompareRule::kNone;
  }
}

struct KeyRule {
  CompareRule order = CompareRule::kNone;
  std::int16_t length = 0;  // key_length, the position suffix of duplicates included
  bool duplicates = false;  // duplicate_flag 1: the record position ends every key
};

inline KeyRule key_rule(std::uint8_t key_type, std::int16_t key_length,
                        std::uint8_t duplicate_flag) {
  return KeyRule{compare_rule(key_type), key_length, duplicate_flag == 1};
}

// The rule of the index whose header this is.
inline KeyRule key_rule_of(const FileHeader& index) {
  return key_rule(index.key_type(), index.key_length(), index.duplicate_flag());
}

}  // namespace qv
