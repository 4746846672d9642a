// keys/compare.h: the one comparison of two keys of an index, by the index's key rule.
// Every ordering decision goes through it or through the sign comparison of keys/key_sign.h,
// which states the same order: the batch sort, the split-hint test, node search and the checker.
// The two rules are inline here as well (compare_forward, compare_reverse), so that node search
// can compare each entry without a call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "files/engine.h"
#include "keys/key_rule.h"

namespace qv {

namespace compare_detail {

inline constexpr int kWord = 8;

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

// Whether the kWord bytes at a and b differ.
inline bool words_differ(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, kWord);
  std::memcpy(&y, b, kWord);
  return x != y;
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

}  // namespace compare_detail

// compare_keys under the forward rule: j + 1 or -(j + 1) for the first differing byte j, 0 when
// the `length` bytes are equal (also for a length of 0 or below).
inline std::int16_t compare_forward(const std::uint8_t* first, const std::uint8_t* second,
                                    int length) {
  const int j = compare_detail::first_differing_byte(first, second, length);
  if (j < 0) return 0;
  const auto n = static_cast<std::int16_t>(j + 1);
  return first[j] > second[j] ? n : static_cast<std::int16_t>(-n);
}

// compare_keys under the reverse rule: first[j] - second[j] for the first differing byte j from
// the end, 0 when equal.
inline std::int16_t compare_reverse(const std::uint8_t* first, const std::uint8_t* second,
                                    int length) {
  using compare_detail::kWord;
  // In int, so that stepping below the first byte cannot wrap for the most negative length.
  int j = length;
  while (j >= kWord && !compare_detail::words_differ(first + j - kWord, second + j - kWord)) {
    j -= kWord;
  }
  for (--j; j >= 0; --j) {
    if (first[j] != second[j]) {
      return static_cast<std::int16_t>(static_cast<int>(first[j]) - static_cast<int>(second[j]));
    }
  }
  return 0;
}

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
