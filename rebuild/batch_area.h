// rebuild/batch_area.h: the batch area of a key load, laid over the run's one work area.
// For key length kl the area holds K = 32760 / (kl + 6) - 1 slots in three arrays:
//
// OFFSET  SIZE     ARRAY            ENTRY s
//   0     4 * K    batch_positions  32-bit record position of the key in slot s
//   4 * K 2 * K    batch_order      16-bit slot number; s when filled, then permuted by the sort
//   6 * K kl * K   batch_keys       the kl key bytes of slot s
//
// The three arrays take K * (kl + 6) bytes, at least kl + 6 fewer than the work area. Keys and
// positions never move once stored; sorting permutes batch_order only, so "the key at place x"
// is the key of slot batch_order[x]. Entries are stored little-endian through files/coding.h,
// which also keeps every access free of alignment assumptions.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/coding.h"
#include "files/small_copy.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Batch capacity K for key length kl (32-bit division): 3275 for kl 4, 2046 for 10, 861 for 32,
// 4679 for 1.
// REQUIRES: 0 <= kl <= 32 (index creation and open refuse longer keys).
inline std::int16_t batch_capacity(std::int16_t kl) {
  return static_cast<std::int16_t>(kWorkAreaSize / (static_cast<std::int32_t>(kl) + 6) - 1);
}

class BatchArea {
 public:
  // REQUIRES: work_area holds kWorkAreaSize bytes; 0 <= kl <= 32.
  BatchArea(std::uint8_t* work_area, std::int16_t kl)
      : base_(work_area), key_length_(kl), capacity_(batch_capacity(kl)) {}

  std::int16_t capacity() const { return capacity_; }
  std::int16_t key_length() const { return key_length_; }

  // Fills slot s: its key (kl bytes), its record position, and batch_order[s] = s.
  // REQUIRES: 0 <= s < capacity().
  void store(std::int16_t s, const std::uint8_t* key_bytes, std::uint32_t position) {
    copy_few(key(s), key_bytes, key_length_);
    set_position(s, position);
    set_order(s, s);
  }

  std::uint32_t position(std::int16_t s) const { return load_u32_le(positions() + 4 * index(s)); }
  void set_position(std::int16_t s, std::uint32_t p) {
    store_u32_le(positions() + 4 * index(s), p);
  }

  // The slot at place x.
  std::int16_t order(std::int16_t x) const { return load_i16_le(orders() + 2 * index(x)); }
  void set_order(std::int16_t x, std::int16_t s) { store_i16_le(orders() + 2 * index(x), s); }
  // Swaps the slot numbers at places x and y.
  void exchange(std::int16_t x, std::int16_t y) {
    const std::int16_t t = order(x);
    set_order(x, order(y));
    set_order(y, t);
  }

  // The key of slot s, and the key at place x.
  std::uint8_t* key(std::int16_t s) {
    return keys() + index(s) * static_cast<std::size_t>(key_length_);
  }
  const std::uint8_t* key(std::int16_t s) const {
    return keys() + index(s) * static_cast<std::size_t>(key_length_);
  }
  const std::uint8_t* key_at(std::int16_t x) const { return key(order(x)); }

 private:
  static std::size_t index(std::int16_t s) { return static_cast<std::size_t>(s); }
  std::size_t capacity_bytes() const { return static_cast<std::size_t>(capacity_); }
  std::uint8_t* positions() const { return base_; }
  std::uint8_t* orders() const { return base_ + 4 * capacity_bytes(); }
  std::uint8_t* keys() const { return base_ + 6 * capacity_bytes(); }

  std::uint8_t* base_;
  std::int16_t key_length_;
  std::int16_t capacity_;
};

// The batch area of `r`'s work area for key length kl.
inline BatchArea batch_area(RebuildContext& r, std::int16_t kl) {
  return BatchArea(r.work_area, kl);
}

}  // namespace qv
