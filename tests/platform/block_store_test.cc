// tests/platform/block_store_test.cc: the block store both caches share. Every block taken is
// found by its (file, number) until it is freed, whatever the table has grown through, and no two
// blocks share bytes; the clock chooses what was not used since the hand passed, spares a used
// block once, never a block the cache keeps; a large region ends on a huge page.
#include "platform/block_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Block = BlockStore::Block;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t choose_all(BlockStore& store, std::size_t want, std::vector<Block>& out,
                       const std::vector<Block>& kept = {}) {
  out.assign(want, BlockStore::kNoBlock);
  const std::size_t n = store.choose(
      want,
      [&](Block b) {
        for (Block k : kept) {
          if (k == b) return true;
        }
        return false;
      },
      out.data());
  out.resize(n);
  return n;
}

struct StoreCase {
  const char* name;
  std::size_t blocks;
  std::size_t spare;
};

// Random takes and frees against a map, through the table's growth up to a full store: every
// block in the map is found with its own bytes, every other key is not found.
TEST(BlockStore, FindsEveryBlockItHoldsAndNoOther) {
  constexpr StoreCase kCases[] = {
      {"four blocks", 4, 0}, {"a table that grows", 300, 64}, {"thousands", 5000, 0}};
  for (const StoreCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockStore store(c.blocks, c.spare);
    ASSERT_EQ(store.capacity(), c.blocks);
    std::map<std::pair<int, std::uint32_t>, Block> held;
    std::mt19937 rng(static_cast<std::uint32_t>(c.blocks));
    for (int step = 0; step < 20000; ++step) {
      const int file = static_cast<int>(rng() % 5) * 50;  // files 0 to 200
      // Numbers close together (as a file's blocks are) and far apart.
      const std::uint32_t number = rng() % 4 == 0 ? rng() % BlockStore::kNumberLimit : rng() % 2048;
      const auto key = std::make_pair(file, number);
      const auto it = held.find(key);
      ASSERT_EQ(store.find(file, number), it == held.end() ? BlockStore::kNoBlock : it->second);
      if (it != held.end() && rng() % 3 == 0) {
        store.free(it->second);
        held.erase(it);
      } else if (it == held.end()) {
        const Block b = store.take(file, number);
        if (held.size() == c.blocks) {
          ASSERT_EQ(b, BlockStore::kNoBlock) << "a full store has no block to give";
          continue;
        }
        ASSERT_NE(b, BlockStore::kNoBlock);
        EXPECT_EQ(store.flags(b), 0);
        std::memset(store.data(b), static_cast<int>(number & 0xFF),
                    BlockStore::kBlockSize + c.spare);
        held[key] = b;
      }
      ASSERT_EQ(store.in_use(), held.size());
    }
    for (const auto& [key, b] : held) {
      ASSERT_EQ(store.find(key.first, key.second), b);
      EXPECT_EQ(store.file(b), key.first);
      EXPECT_EQ(store.number(b), key.second);
      const std::vector<std::uint8_t> want(BlockStore::kBlockSize + c.spare,
                                           static_cast<std::uint8_t>(key.second & 0xFF));
      EXPECT_EQ(0, std::memcmp(store.data(b), want.data(), want.size()))
          << "a block's bytes and spare bytes are its own";
    }
    store.clear();
    EXPECT_EQ(store.in_use(), 0u);
    for (const auto& [key, b] : held)
      EXPECT_EQ(store.find(key.first, key.second), BlockStore::kNoBlock);
  }
}

// The clock over eight blocks: used blocks are spared once, kept ones always, free ones are never
// chosen, and a block is chosen once however many turns the hand makes.
TEST(BlockStore, TheClockChoosesWhatWasNotUsedSinceTheHandPassed) {
  BlockStore store(8, 0);
  std::vector<Block> b;
  for (std::uint32_t n = 0; n < 8; ++n) b.push_back(store.take(0, n));
  std::vector<Block> chosen;
  // Every block is marked used when taken: the first turn clears the marks, the second chooses
  // from where the hand began.
  ASSERT_EQ(choose_all(store, 2, chosen), 2u);
  EXPECT_EQ(chosen, (std::vector<Block>{b[0], b[1]}));
  // The hand goes on from there; a block used since it passed is spared.
  store.mark_used(b[2]);
  ASSERT_EQ(choose_all(store, 1, chosen), 1u);
  EXPECT_EQ(chosen, std::vector<Block>{b[3]});
  // Kept blocks and free ones are passed over; no block comes twice in one choice.
  store.free(b[5]);
  ASSERT_EQ(choose_all(store, 8, chosen, {b[0], b[1], b[6]}), 4u);
  EXPECT_EQ(chosen, (std::vector<Block>{b[4], b[7], b[2], b[3]}));
  // Nothing can go when every block in use is kept.
  EXPECT_EQ(choose_all(store, 1, chosen, {b[0], b[1], b[2], b[3], b[4], b[6], b[7]}), 0u);
  // A chosen block stays until the cache frees it, and a freed one is the next taken.
  EXPECT_EQ(store.find(0, 4), b[4]);
  store.free(b[4]);
  EXPECT_EQ(store.take(1, 99), b[4]);
}

// A region of two huge pages and more holds the blocks that fill its pages and no page past them;
// a smaller one holds every block asked for.
TEST(BlockStore, ALargeRegionEndsOnAHugePage) {
  constexpr StoreCase kCases[] = {
      {"small", 1000, 0},
      {"just below two pages", 2 * kHuge / 576 - 1, 64},
      {"eleven MiB", (11u << 20) / 512, 0},
      {"many pages with spare bytes", (100u << 20) / 576, 64},
  };
  for (const StoreCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockStore store(c.blocks, c.spare);
    const std::size_t stride = BlockStore::kBlockSize + c.spare;
    if (c.blocks * stride < 2 * kHuge) {
      EXPECT_EQ(store.capacity(), c.blocks);
      continue;
    }
    const std::size_t pages = c.blocks * stride / kHuge;
    EXPECT_LE(store.capacity() * stride, pages * kHuge) << "no page past the whole ones";
    EXPECT_GT((store.capacity() + 1) * stride, pages * kHuge) << "the blocks fill their pages";
  }
  BlockStore none(0, 64);
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_EQ(none.find(0, 0), BlockStore::kNoBlock);
  EXPECT_EQ(none.take(0, 0), BlockStore::kNoBlock);
}

}  // namespace
}  // namespace qv
