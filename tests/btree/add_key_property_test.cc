// Property tests of ADDKEY: thousands of keys of every key type, with and without duplicates, in
// small and large nodes, with the smallest pool and a large one, in ascending, descending and
// random order, with many equal values and with many trailing spaces, under both split hints.
// The file is closed and walked from its bytes: the leaf entries must be exactly the expected
// (key, position) sequence in compare_keys order, and the tree sound. Re-opened, the index still
// rejects a key it holds and takes a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "btree/add_key.h"
#include "btree/node_layout.h"
#include "files/coding.h"
#include "keys/compare.h"
#include "tests/btree/btree_fixture.h"

namespace qv::test {
namespace {

enum class Order { kAscending, kDescending, kRandom, kEqualValues, kTrailingSpaces };

const char* order_name(Order o) {
  switch (o) {
    case Order::kAscending: return "Ascending";
    case Order::kDescending: return "Descending";
    case Order::kRandom: return "Random";
    case Order::kEqualValues: return "EqualValues";
    case Order::kTrailingSpaces: return "TrailingSpaces";
  }
  return "";
}

using Params = std::tuple<int /*key type*/, int /*duplicates*/, int /*node sectors*/,
                          int /*buffers*/, Order>;

constexpr int kKeys = 2000;

class AddKeyPropertyTest : public ::testing::TestWithParam<Params> {
 protected:
  // Values of value_length bytes with their record positions, in the order given to ADDKEY.
  // Small alphabets make keys share leading bytes; the pad order ends most values in spaces.
  struct Load {
    std::vector<Bytes> values;
    std::vector<std::uint32_t> positions;
  };

  static Load make_load(std::mt19937& random, std::size_t value_length, Order order,
                        const FileControlBlock& index, bool duplicates) {
    const std::uint8_t alphabet[] = {'a', 'b', 'c', ' ', 'z', 0x00, 0xFF};
    auto any_value = [&] {
      Bytes v(value_length);
      for (auto& x : v) x = alphabet[random() % std::size(alphabet)];
      return v;
    };
    Load load;
    if (order == Order::kEqualValues) {
      std::vector<Bytes> pool;
      for (int i = 0; i < 40; ++i) pool.push_back(any_value());
      for (int i = 0; i < kKeys; ++i) load.values.push_back(pool[random() % pool.size()]);
    } else if (order == Order::kTrailingSpaces) {
      for (int i = 0; i < kKeys; ++i) {
        Bytes v = any_value();
        const std::size_t keep = random() % (value_length / 2 + 1);
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(keep), v.end(), kSpace);
        load.values.push_back(v);
      }
    } else {
      std::set<Bytes, SameLengthLess> seen;
      while (load.values.size() < static_cast<std::size_t>(kKeys)) {
        Bytes v = any_value();
        if (seen.insert(v).second) load.values.push_back(v);
      }
    }
    for (int i = 0; i < kKeys; ++i) load.positions.push_back(static_cast<std::uint32_t>(3 * i + 3));
    if (order == Order::kAscending || order == Order::kDescending) {
      // Ordered by the whole key under the index's own rule: with duplicates the position is
      // part of it (and under the reverse rule even decides first).
      const std::size_t kl = static_cast<std::size_t>(index.header.key_length());
      std::vector<std::size_t> rank(load.values.size());
      std::vector<Bytes> keys;
      for (std::size_t i = 0; i < rank.size(); ++i) {
        rank[i] = i;
        Bytes k(kl, 0);
        std::copy(load.values[i].begin(), load.values[i].end(), k.begin());
        if (duplicates) store_u32_be(k.data() + kl - 4, load.positions[i]);
        keys.push_back(k);
      }
      std::sort(rank.begin(), rank.end(), [&](std::size_t x, std::size_t y) {
        return compare_keys(key_rule_of(index.header), keys[x].data(), keys[y].data()) < 0;
      });
      if (order == Order::kDescending) std::reverse(rank.begin(), rank.end());
      Load sorted;
      for (std::size_t i : rank) {
        sorted.values.push_back(load.values[i]);
        sorted.positions.push_back(load.positions[i]);
      }
      return sorted;
    }
    return load;
  }
};

// The cursor of every compressed node in the pool describes its current entry as the body holds
// it: searches trust expanded_entry without decoding again.
void expect_cursors_agree(NodePool& pool) {
  for (int i = 0; i < pool.buffer_count; ++i) {
    const NodeBuffer& b = pool.buffers[i];
    if (b.node_file < 0 || b.compression == 0 || b.cursor_index == 0) continue;
    NodeBuffer copy = b;
    clear_cursor(copy);
    expand_entry(pool.e, copy, b.cursor_index);
    const auto size = static_cast<std::size_t>(pointer_bytes(b) + b.key_length);
    ASSERT_EQ(Bytes(copy.expanded_entry, copy.expanded_entry + size),
              Bytes(b.expanded_entry, b.expanded_entry + size))
        << "node " << b.node_position << " entry " << b.cursor_index;
    ASSERT_EQ(copy.cursor_offset, b.cursor_offset);
    ASSERT_EQ(copy.cursor_length, b.cursor_length);
  }
}

TEST_P(AddKeyPropertyTest, LoadedTreeHoldsExactlyTheKeysInOrder) {
  const auto [type_int, dup_int, sectors, buffers, order] = GetParam();
  const auto key_type = static_cast<std::uint8_t>(type_int);
  const bool duplicates = dup_int == 1;
  const std::int16_t key_length = sectors == 1 ? 16 : 10;
  const auto value_length = static_cast<std::size_t>(duplicates ? key_length - 4 : key_length);

  // Hint 1 says the keys arrive in ascending order. In any other order it splits off nodes of
  // one or two entries again and again: in 128-byte nodes the tree then grows past nine branch
  // levels within a few thousand keys, and the descent stops the program (fatal 240).
  const std::vector<std::int16_t> hints = order == Order::kAscending || sectors > 1
                                              ? std::vector<std::int16_t>{0, 1}
                                              : std::vector<std::int16_t>{0};
  for (std::int16_t hint : hints) {
    const unsigned seed = static_cast<unsigned>(type_int * 1000 + dup_int * 100 + sectors * 10 +
                                                static_cast<int>(order) + hint * 7 + buffers);
    SCOPED_TRACE(testing::Message() << "hint " << hint << " seed " << seed);
    std::mt19937 random(seed);
    IndexFixture fx(static_cast<std::int16_t>(buffers), static_cast<std::int16_t>(sectors));
    fx.create(key_length, key_type, duplicates ? 1 : 0, buffers > 3 ? 2048 : 0);
    const Load load = make_load(random, value_length, order, fx.block(), duplicates);

    std::vector<Entry> expected;
    std::set<Bytes, SameLengthLess> present;
    for (std::size_t i = 0; i < load.values.size(); ++i) {
      Bytes key(static_cast<std::size_t>(key_length), 0);
      std::copy(load.values[i].begin(), load.values[i].end(), key.begin());
      const Status rc = fx.add(key, load.positions[i], hint);
      if (duplicates) store_u32_be(key.data() + key_length - 4, load.positions[i]);
      if (buffers == 3 || i % 16 == 0) {
        expect_cursors_agree(fx.pool);
        if (HasFatalFailure()) return;
      }
      if (present.insert(key).second) {
        ASSERT_EQ(rc, 0) << "key " << i;
        expected.push_back({key, load.positions[i]});
      } else {
        ASSERT_EQ(rc, DUPLICATE_KEY_ERR) << "key " << i;
      }
    }
    std::sort(expected.begin(), expected.end(), [&](const Entry& a, const Entry& b) {
      return compare_keys(key_rule_of(fx.block().header), a.key.data(), b.key.data()) < 0;
    });
    ASSERT_EQ(fx.header().active_count(), static_cast<std::int32_t>(expected.size()));
    fx.close();

    std::vector<Entry> seen;
    const TreeWalk w = fx.walk(&seen);
    ASSERT_TRUE(w.sound()) << w.report();
    ASSERT_EQ(seen, expected);
    if (order == Order::kAscending && hint == 1 && (key_type & 0x0C) == 0) {
      EXPECT_GT(w.stats.leaf_fill_avg, 0.8) << "an ascending load fills leaves to six sevenths";
    }

    // Re-opened, the index still finds what it holds and takes what it does not.
    fx.reopen();
    const Entry& held = expected[expected.size() / 2];
    Bytes again = held.key;
    EXPECT_EQ(fx.add(again, held.position, hint), DUPLICATE_KEY_ERR);
    Bytes fresh(static_cast<std::size_t>(key_length), 0x01);
    ASSERT_EQ(fx.add(fresh, 999999, hint), 0);
    fx.close();
    const TreeWalk w2 = fx.walk();
    EXPECT_TRUE(w2.sound()) << w2.report();
    EXPECT_EQ(w2.stats.entries, expected.size() + 1);
  }
}

std::string param_name(const testing::TestParamInfo<Params>& info) {
  const auto [type, dup, sectors, buffers, order] = info.param;
  return "Type" + std::to_string(type) + (dup == 1 ? "Dup" : "Unique") + "Node" +
         std::to_string(sectors * 128) + "Buffers" + std::to_string(buffers) + order_name(order);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, AddKeyPropertyTest,
    testing::Combine(testing::Values(0, 4, 8, 12, 1, 16, 17), testing::Values(0, 1),
                     testing::Values(1, 4), testing::Values(3, 40),
                     testing::Values(Order::kAscending, Order::kDescending, Order::kRandom,
                                     Order::kEqualValues, Order::kTrailingSpaces)),
    param_name);

}  // namespace
}  // namespace qv::test
