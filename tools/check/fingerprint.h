// tools/check/fingerprint.h: an order-independent fingerprint of a multiset of (key, record
// position) pairs, so that the checker can tell in one pass over the tree and one pass over the
// data file whether an index holds exactly the keys of the records, without remembering either
// side and without a look-up per record.
//
// Each pair is hashed with XXH3's 128-bit variant (xxHash, libxxhash) over its key length, key
// bytes and position, and the hashes are added up modulo 2^128, together with a count of pairs.
// Why a missed difference is unlikely enough: two multisets A and B with equal counts have equal
// sums exactly when sum over pairs p of c_p * h(p) = 0 mod 2^128, with c_p the number of times p
// is in A less the number of times it is in B. XXH3 passes the published avalanche and collision
// tests (SMHasher) for inputs this short, and damage to a file is not chosen to defeat it, so the
// hashes of distinct pairs are modelled as independent and uniform. If some c_p is odd, the sum
// is then uniform and zero with probability 2^-128. If every c_p is even, let 2^v be the largest
// power of two dividing them all; the sum is zero with probability 2^-(128 - v). A pair is in a
// file fewer than 2^32 times (positions are 32-bit), so v < 32 and a difference is missed with a
// probability below 2^-96, for any damage. The fingerprint only lets the checker skip work: when
// the two sides differ, it compares them entry by entry and record by record, which names every
// difference.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::check {

class Fingerprint {
 public:
  // Adds the pair (key[0 .. length), position). REQUIRES: length <= 32.
  void add(const std::uint8_t* key, std::size_t length, std::uint32_t position) {
    // length, key bytes, position (little-endian): one fixed layout per pair, so that no two
    // pairs give the same bytes.
    std::uint8_t bytes[1 + 32 + 4];
    bytes[0] = static_cast<std::uint8_t>(length);
    std::memcpy(bytes + 1, key, length);
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[1 + length + i] = static_cast<std::uint8_t>(position >> (8 * i));
    }
    const XXH128_hash_t h = XXH3_128bits(bytes, 1 + length + 4);
    // A 128-bit sum in two 64-bit halves, the carry of the low half into the high half.
    const std::uint64_t low = low_ + h.low64;
    high_ += h.high64 + (low < low_ ? 1 : 0);
    low_ = low;
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  bool operator==(const Fingerprint& other) const {
    return count_ == other.count_ && low_ == other.low_ && high_ == other.high_;
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

}  // namespace qv::check
