// keys/compare.h: the one comparison of two keys of an index, by the index's key rule.
// Every ordering decision goes through it or through the sign comparison of keys/key_sign.h,
// which states the same order: the batch sort, the split-hint test, node search and the checker.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "keys/key_rule.h"

namespace qv {

// Compares two keys of rule.length bytes under rule.order.
// Forward (key types 0, 4, 8, 12): first byte first, unsigned; the result is j + 1 or -(j + 1)
// for the first differing byte j, 0 when all bytes are equal. The magnitude, one more than the
// count of equal leading bytes, is what the node layer uses for leading-byte compression.
// Reverse (key type 1): last byte first, unsigned; the result is first[j] - second[j] for the
// first differing byte j from the end, 0 when equal.
// A length of 0 or below compares nothing: the keys are equal.
// REQUIRES: rule.order is not kNone (compare_keys_or_stop is the engine's form that stops);
// first and second each hold at least rule.length bytes.
std::int16_t compare_keys(const KeyRule& rule, const std::uint8_t* first,
                          const std::uint8_t* second);

// compare_keys inside the engine: keys of a type without an order end the program with fatal
// kFatalUnknownKeyType (210) at their first comparison, whatever the length.
inline std::int16_t compare_keys_or_stop(Engine& e, const KeyRule& rule,
                                         const std::uint8_t* first, const std::uint8_t* second) {
  if (rule.order == CompareRule::kNone) fatal_error(e, kFatalUnknownKeyType);
  return compare_keys(rule, first, second);
}

}  // namespace qv
