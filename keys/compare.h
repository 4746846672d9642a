// keys/compare.h: the one comparison of two keys of an index, by the index's key type.
// Every ordering decision goes through it: the batch sort, the split-hint test and node search.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// The comparison rule of a key type: 0, 4, 8 and 12 compare forward, 1 in reverse; bit 16 is
// ignored (17 compares as 1). Any other type has no rule.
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

// Compares two keys of `index`'s key_length under its key_type (bit 16 ignored): forward rule
// +-(1 + equal leading bytes), reverse rule the difference of the deciding bytes; fatal 210 for
// key types without a rule.
// Key types 0, 4, 8 and 12 compare forward (first byte first, unsigned): the result is j + 1 or
// -(j + 1) for the first differing byte j, 0 when all bytes are equal. Key type 1 compares in
// reverse (last byte first, unsigned): the result is first[j] - second[j] for the first differing
// byte j from the end, 0 when equal. Any other type (bit 16 cleared) ends the program through
// fatal_error(210). A key_length of 0 or below compares nothing and yields 0 (equal) for a known
// key type; an unknown key type is fatal whatever the length.
// REQUIRES: first and second each hold at least key_length bytes.
std::int16_t compare_keys(Engine& e, const std::uint8_t* first, const std::uint8_t* second,
                          const FileControlBlock& index);

}  // namespace qv
