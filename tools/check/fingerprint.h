// tools/check/fingerprint.h: an order-independent fingerprint of a multiset of (key, record
// position) pairs, so that the checker can tell in one pass over the tree and one pass over the
// data file whether an index holds exactly the keys of the records, without remembering either
// side and without a look-up per record.
//
// Each pair is hashed twice (two independent 64-bit hashes of the key's length, bytes and
// position) and the hashes are added up modulo 2^64, together with a count of the pairs. Two
// multisets with equal fingerprints are equal unless two 64-bit sums of unrelated hashes collide
// at once: about one chance in 2^128 for any difference that damage can produce. The checker
// uses the fingerprint only to skip work: when the two sides differ it compares them entry by
// entry and record by record, which names every difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::check {

class Fingerprint {
 public:
  // Adds the pair (key[0 .. length), position). REQUIRES: length <= 32.
  void add(const std::uint8_t* key, std::size_t length, std::uint32_t position) {
    std::uint64_t words[4] = {};
    std::memcpy(words, key, length);
    const std::uint64_t last = std::uint64_t{position} | (std::uint64_t{length} << 32);
    sum_a_ += hash(words, last, kSeedA, kMulA);
    sum_b_ += hash(words, last, kSeedB, kMulB);
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  bool operator==(const Fingerprint& other) const {
    return count_ == other.count_ && sum_a_ == other.sum_a_ && sum_b_ == other.sum_b_;
  }

 private:
  static constexpr std::uint64_t kSeedA = 0x243F6A8885A308D3u;
  static constexpr std::uint64_t kSeedB = 0x13198A2E03707344u;
  static constexpr std::uint64_t kMulA = 0x9E3779B97F4A7C15u;
  static constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4Fu;

  // Final mixing of a 64-bit value: every input bit affects every output bit. Each step is a
  // bijection, so that no two running states collapse into one.
  static std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
  }

  static std::uint64_t hash(const std::uint64_t (&words)[4], std::uint64_t last, std::uint64_t seed,
                            std::uint64_t multiplier) {
    std::uint64_t h = seed;
    for (const std::uint64_t w : words) h = mix((h ^ w) * multiplier);
    return mix((h ^ last) * multiplier);
  }

  std::uint64_t count_ = 0;
  std::uint64_t sum_a_ = 0;
  std::uint64_t sum_b_ = 0;
};

}  // namespace qv::check
