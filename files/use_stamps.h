// files/use_stamps.h: renumbering 16-bit use stamps by rank, for the two recency orders of the
// engine (files for the handle budget, node buffers for the pool).
#pragma once

#include <cstdint>

namespace qv {

// Gives the non-zero stamps of `count` items the ranks 1, 2, ... in their order (equal stamps stay
// equal) and returns the highest rank. In place: stamps are taken in rising order, and every rank
// handed out is at most the stamp it replaces, so it never meets a stamp still to be ranked.
// `stamp(i)` is a reference to item i's stamp.
template <typename StampOf>
std::uint16_t rank_stamps(int count, StampOf stamp) {
  std::uint16_t rank = 0;
  std::uint16_t done = 0;  // every stamp up to this value has been ranked
  for (;;) {
    std::uint16_t next = 0;
    for (int i = 0; i < count; ++i) {
      const std::uint16_t s = stamp(i);
      if (s > done && (next == 0 || s < next)) next = s;
    }
    if (next == 0) return rank;
    rank = static_cast<std::uint16_t>(rank + 1);
    for (int i = 0; i < count; ++i) {
      if (stamp(i) == next) stamp(i) = rank;
    }
    done = next;
  }
}

}  // namespace qv
