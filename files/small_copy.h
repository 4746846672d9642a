// files/small_copy.h: copies of a few bytes (keys of at most 32 bytes and their parts) without
// a call of the C library's copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

// The first and the last sizeof(Word) of n bytes, one move each; they overlap or meet, so
// together they copy all n. REQUIRES: sizeof(Word) <= n <= 2 * sizeof(Word).
template <typename Word>
inline void copy_head_and_tail(std::uint8_t* to, const std::uint8_t* from, int n) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - static_cast<int>(sizeof tail), sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - static_cast<int>(sizeof tail), &tail, sizeof tail);
}
struct SixteenBytes {
  std::uint8_t bytes[16];
};

// Copies n bytes with moves of fixed sizes (which the compiler turns into single instructions)
// instead of a call: a key, or the part of one that a compressed entry holds, is a few bytes, and
// the call of a copy of any length costs more than the bytes. Never touches a byte outside the n.
// REQUIRES: 0 <= n <= 32 (the longest key).
inline void copy_few(std::uint8_t* to, const std::uint8_t* from, int n) {
  if (n >= 16) {
    copy_head_and_tail<SixteenBytes>(to, from, n);
  } else if (n >= 8) {
    copy_head_and_tail<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_head_and_tail<std::uint32_t>(to, from, n);
  } else {
    for (int i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace qv
