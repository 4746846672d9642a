// keys/compare.cc: forward and reverse key comparison.
// Runs on every sort step and every node search, so it reads the two keys in place, stops at the
// first differing byte and allocates nothing.
#include "keys/compare.h"

#include <bit>
#include <cstring>

namespace qv {

namespace {

constexpr int kWord = 8;

// Whether the kWord bytes at a and b differ; equal words are passed over without looking at
// their bytes one by one.
inline bool words_differ(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, kWord);
  std::memcpy(&y, b, kWord);
  return x != y;
}

// The index of the first byte (in memory order) in which the kWord bytes at a and b differ, or
// kWord when they are equal. Found from the xor of the two words, without a loop over bytes.
inline int first_difference(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, kWord);
  std::memcpy(&y, b, kWord);
  const std::uint64_t d = x ^ y;
  if (d == 0) return kWord;
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(d) / 8;
  } else if constexpr (std::endian::native == std::endian::big) {
    return std::countl_zero(d) / 8;
  } else {
    int k = 0;
    while (a[k] == b[k]) ++k;
    return k;
  }
}

// The first differing byte of two keys of `length` bytes, or -1 when they are equal. Keys of a
// word or more are compared a word at a time; the last word is taken so that it ends with the
// key, overlapping bytes already found equal.
inline int first_differing_byte(const std::uint8_t* a, const std::uint8_t* b, int length) {
  if (length < kWord) {
    for (int j = 0; j < length; ++j) {
      if (a[j] != b[j]) return j;
    }
    return -1;
  }
  int j = 0;
  for (; j + kWord <= length; j += kWord) {
    const int k = first_difference(a + j, b + j);
    if (k < kWord) return j + k;
  }
  if (j == length) return -1;
  const int last = length - kWord;
  const int k = first_difference(a + last, b + last);
  return k < kWord ? last + k : -1;
}

}  // namespace

std::int16_t compare_keys(const KeyRule& rule, const std::uint8_t* first,
                          const std::uint8_t* second) {
  // A key_length of 0 or below never arises from a built key (a key of length 0 is no key), and
  // the loops below then compare no byte: such keys are equal.
  const std::int16_t key_length = rule.length;
  switch (rule.order) {
    case CompareRule::kForward: {
      const int j = first_differing_byte(first, second, key_length);
      if (j < 0) return 0;
      const auto n = static_cast<std::int16_t>(j + 1);
      return first[j] > second[j] ? n : static_cast<std::int16_t>(-n);
    }
    case CompareRule::kReverse: {
      // Unsigned integers stored least significant byte first: the last byte decides first.
      // In int, so that stepping below the first byte cannot wrap for the most negative length.
      int j = key_length;
      while (j >= kWord && !words_differ(first + j - kWord, second + j - kWord)) j -= kWord;
      for (--j; j >= 0; --j) {
        if (first[j] != second[j]) {
          return static_cast<std::int16_t>(static_cast<int>(first[j]) -
                                           static_cast<int>(second[j]));
        }
      }
      return 0;
    }
    case CompareRule::kNone:
      break;
  }
  return 0;  // no order: the engine stops before it gets here (compare_keys_or_stop)
}

}  // namespace qv
