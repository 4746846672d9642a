// keys/compare.cc: forward and reverse key comparison.
// Runs on every sort step and every node search, so it reads the two keys in place, stops at the
// first differing byte and allocates nothing.
#include "keys/compare.h"

namespace qv {

namespace {

constexpr std::uint8_t kIgnoredTypeBit = 16;

}  // namespace

std::int16_t compare_keys(Engine& e, const std::uint8_t* first, const std::uint8_t* second,
                          const FileControlBlock& index) {
  const std::uint8_t rule = static_cast<std::uint8_t>(index.header.key_type() & ~kIgnoredTypeBit);
  // A key_length of 0 or below never arises from a built key (a key of length 0 is no key), and
  // the loops below then compare no byte: such keys are equal. The rule is still checked first,
  // so an unknown key type is fatal at the first comparison whatever the length.
  const std::int16_t key_length = index.header.key_length();
  switch (rule) {
    case 0:
    case 4:
    case 8:
    case 12:
      // Lexicographic on unsigned bytes; the magnitude, one more than the count of equal leading
      // bytes, is what the node layer uses for leading-byte compression.
      for (int j = 0; j < key_length; ++j) {
        if (first[j] != second[j]) {
          const auto n = static_cast<std::int16_t>(j + 1);
          return first[j] > second[j] ? n : static_cast<std::int16_t>(-n);
        }
      }
      return 0;
    case 1:
      // Unsigned integers stored least significant byte first: the last byte decides first.
      // In int, so that key_length - 1 cannot wrap for the most negative length.
      for (int j = key_length - 1; j >= 0; --j) {
        if (first[j] != second[j]) {
          return static_cast<std::int16_t>(static_cast<int>(first[j]) -
                                           static_cast<int>(second[j]));
        }
      }
      return 0;
    default:
      fatal_error(e, kFatalUnknownKeyType);
  }
}

}  // namespace qv
