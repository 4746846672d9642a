// tests/check/fingerprint_test.cc: the multiset fingerprint that lets the checker skip the
// entry-by-entry comparison: equal for the same pairs in any order, different for every kind of
// difference that damage makes (a key byte, a position, a length, a pairing, a lost or repeated
// pair).
#include "tools/check/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qv::check {
namespace {

struct Pair {
  std::string key;
  std::uint32_t position;
};

Fingerprint of(const std::vector<Pair>& pairs) {
  Fingerprint f;
  for (const Pair& p : pairs) {
    f.add(reinterpret_cast<const std::uint8_t*>(p.key.data()), p.key.size(), p.position);
  }
  return f;
}

std::vector<Pair> sample() {
  std::vector<Pair> pairs;
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < 500; ++i) {
    std::string key(1 + rng() % 32, '\0');
    for (char& c : key) c = static_cast<char>(rng() % 4);  // few byte values: many near-equal keys
    pairs.push_back({key, 128 + 20 * i});
  }
  return pairs;
}

TEST(FingerprintTest, SamePairsInAnyOrderAreEqual) {
  std::vector<Pair> pairs = sample();
  const Fingerprint f = of(pairs);
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(pairs.begin(), pairs.end(), rng);
    EXPECT_TRUE(of(pairs) == f);
  }
  EXPECT_EQ(f.count(), 500u);
}

TEST(FingerprintTest, EveryDifferenceChangesIt) {
  const std::vector<Pair> base = sample();
  const Fingerprint f = of(base);
  struct Change {
    const char* name;
    void (*apply)(std::vector<Pair>&);
  };
  const Change changes[] = {
      {"one key byte", [](std::vector<Pair>& p) { p[10].key.back() ^= 1; }},
      {"one position", [](std::vector<Pair>& p) { p[10].position += 20; }},
      {"a trailing zero byte",
       [](std::vector<Pair>& p) {
         if (p[10].key.size() == 32) p[10].key.pop_back();
         p[10].key.push_back('\0');
       }},
      {"two positions swapped",
       [](std::vector<Pair>& p) { std::swap(p[10].position, p[20].position); }},
      {"a pair lost", [](std::vector<Pair>& p) { p.pop_back(); }},
      {"a pair lost and another doubled", [](std::vector<Pair>& p) { p.back() = p.front(); }},
      {"two pairs doubled",
       [](std::vector<Pair>& p) {
         p.push_back(p[3]);
         p.push_back(p[3]);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::vector<Pair> changed = base;
    c.apply(changed);
    EXPECT_FALSE(of(changed) == f);
  }
}

// Pairs that differ in one byte or one position bit, across every key length and byte: no two
// of them give the same per-pair contribution.
TEST(FingerprintTest, SinglePairsThatDifferByOneBitAllDiffer) {
  std::vector<Fingerprint> seen;
  for (std::size_t length = 1; length <= 32; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::uint8_t bit : {0x01, 0x80}) {
        std::vector<std::uint8_t> key(length, 0x20);
        key[at] ^= bit;
        Fingerprint f;
        f.add(key.data(), length, 4096);
        seen.push_back(f);
      }
    }
  }
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    const std::uint8_t key[4] = {1, 2, 3, 4};
    Fingerprint f;
    f.add(key, 4, 1u << bit);
    seen.push_back(f);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (std::size_t j = i + 1; j < seen.size(); ++j)
      EXPECT_FALSE(seen[i] == seen[j]) << i << " " << j;
  }
}

}  // namespace
}  // namespace qv::check
