// keys/compare.cc: forward and reverse key comparison.
// Runs on every sort step and every node search, so it reads the two keys in place, stops at the
// first differing byte and allocates nothing. The rules themselves are inline in keys/compare.h.
#include "keys/compare.h"

namespace qv {

std::int16_t compare_keys(const KeyRule& rule, const std::uint8_t* first,
                          const std::uint8_t* second) {
  // A key_length of 0 or below never arises from a built key (a key of length 0 is no key), and
  // the rules then compare no byte: such keys are equal.
  switch (rule.order) {
    case CompareRule::kForward:
      return compare_forward(first, second, rule.length);
    case CompareRule::kReverse:
      // Unsigned integers stored least significant byte first: the last byte decides first.
      return compare_reverse(first, second, rule.length);
    case CompareRule::kNone:
      break;
  }
  return 0;  // no order: the engine stops before it gets here (compare_keys_or_stop)
}

}  // namespace qv
