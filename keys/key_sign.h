// keys/key_sign.h: the order of keys as a sign only, for the batch sort, which looks at nothing
// else and compares most often: the same order as compare_keys (keys/compare.h), computed a word
// at a time without its magnitude, and the leading word of a key, a number that orders as the
// key's first bytes under the rule. Inline: they run in the sort's innermost loops.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "keys/key_rule.h"

namespace qv {

inline constexpr int kKeyWord = 8;

// Eight key bytes as one number: most significant byte first (the forward rule reads a key so),
// or last (the reverse rule). Two such numbers are ordered as their bytes are under the rule.
inline std::uint64_t load_key_word(const std::uint8_t* p, bool first_byte_most_significant) {
  std::uint64_t v;
  std::memcpy(&v, p, kKeyWord);
  const bool swap = (std::endian::native == std::endian::little) == first_byte_most_significant;
  return swap ? __builtin_bswap64(v) : v;
}

inline int word_sign(std::uint64_t x, std::uint64_t y) { return (x > y) - (x < y); }

// The sign of compare_keys under the forward rule (bytes in order, unsigned), a word at a time.
// The last word is taken so that it ends with the key; the bytes it shares with the word before
// are equal by then and do not change the sign.
inline int forward_sign(const std::uint8_t* a, const std::uint8_t* b, int length) {
  if (length < kKeyWord) {
    for (int j = 0; j < length; ++j) {
      if (a[j] != b[j]) return a[j] > b[j] ? 1 : -1;
    }
    return 0;
  }
  int j = 0;
  for (; j + kKeyWord <= length; j += kKeyWord) {
    const std::uint64_t x = load_key_word(a + j, true);
    const std::uint64_t y = load_key_word(b + j, true);
    if (x != y) return word_sign(x, y);
  }
  if (j == length) return 0;
  return word_sign(load_key_word(a + length - kKeyWord, true), load_key_word(b + length - kKeyWord, true));
}

// The same under the reverse rule (the last byte decides first), from the end of the key; the
// first word is taken from the key's start, its bytes behind the rest already found equal.
inline int reverse_sign(const std::uint8_t* a, const std::uint8_t* b, int length) {
  if (length < kKeyWord) {
    for (int j = length - 1; j >= 0; --j) {
      if (a[j] != b[j]) return a[j] > b[j] ? 1 : -1;
    }
    return 0;
  }
  int j = length;
  for (; j >= kKeyWord; j -= kKeyWord) {
    const std::uint64_t x = load_key_word(a + j - kKeyWord, false);
    const std::uint64_t y = load_key_word(b + j - kKeyWord, false);
    if (x != y) return word_sign(x, y);
  }
  if (j == 0) return 0;
  return word_sign(load_key_word(a, false), load_key_word(b, false));
}

// The word of a key that the rule looks at first, as a number ordered as those bytes are: the
// first eight bytes under the forward rule, the last eight under the reverse rule. A key shorter
// than a word is all of it, its bytes in the places they would take in a word (the rest zero), so
// that two such numbers are equal only for equal keys. Two keys whose leading words differ are
// ordered by them; equal leading words leave the decision to the whole key.
inline std::uint64_t leading_word(const std::uint8_t* key, int length, bool forward) {
  if (length >= kKeyWord) {
    return forward ? load_key_word(key, true) : load_key_word(key + length - kKeyWord, false);
  }
  std::uint64_t v = 0;
  for (int j = 0; j < length; ++j) {
    const int shift = forward ? 8 * (kKeyWord - 1 - j) : 8 * j;
    v |= static_cast<std::uint64_t>(key[j]) << shift;
  }
  return v;
}

// The sign of compare_keys(rule, a, b): -1, 0 or 1. REQUIRES: rule.order is not kNone.
inline int compare_sign(const KeyRule& rule, const std::uint8_t* a, const std::uint8_t* b) {
  return rule.order == CompareRule::kReverse ? reverse_sign(a, b, rule.length)
                                             : forward_sign(a, b, rule.length);
}

}  // namespace qv
