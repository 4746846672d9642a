// Tests of the finger descent: where it starts (counted by the node uses it makes), that it finds
// the leaf, place and path of the descent from the root in hand-made trees and in trees loaded
// batch by batch, and that a load with fingers writes the index file byte for byte as a load
// without them, in small and large pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "btree/add_key.h"
#include "btree/node_layout.h"
#include "btree/node_search.h"
#include "files/coding.h"
#include "files/file_open.h"
#include "keys/compare.h"
#include "tests/btree/btree_fixture.h"

namespace qv::test {
namespace {

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A descent as one text: the leaf, the place, the path.
std::string descent(std::uint32_t leaf, const TreeCursor& c) {
  std::string s = "leaf " + std::to_string(leaf) + " slot " + std::to_string(c.place.slot) +
                  " compare " + std::to_string(c.place.compare) + " prior_compare " +
                  std::to_string(c.place.prior_compare);
  // The pad counts only where the leaf's search set it (find_leaf).
  if (c.place.prior_compare > 0) s += " prior_pad " + std::to_string(c.place.prior_pad);
  s += " path";
  for (int d = 1; d <= c.depth; ++d) s += " " + std::to_string(c.path[d]);
  return s;
}

// Three levels made by hand in 128-byte nodes of 4-byte keys:
//   root 128:      HHHH -> 256, FFFF -> 384
//   branch 256:    CCCC -> 512, HHHH -> 640
//   branch 384:    MMMM -> 768, FFFF -> 896
//   leaves 512 (BBBB CCCC), 640 (DDDD HHHH), 768 (JJJJ MMMM), 896 (PPPP)
class HandTreeTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kNodeSize = 128;

  HandTreeTest() : fx(12, 1) {
    fx.create(4, 0, 0);
    const Bytes top(4, 0xFF);
    put(128, false, {{text("HHHH"), 256}, {top, 384}});
    put(256, false, {{text("CCCC"), 512}, {text("HHHH"), 640}}, 384);
    put(384, false, {{text("MMMM"), 768}, {top, 896}});
    put(512, true, {{text("BBBB"), 1}, {text("CCCC"), 2}}, 640, text("CCCC"));
    put(640, true, {{text("DDDD"), 3}, {text("HHHH"), 4}}, 768, text("HHHH"));
    put(768, true, {{text("JJJJ"), 5}, {text("MMMM"), 6}}, 896, text("MMMM"));
    put(896, true, {{text("PPPP"), 7}}, 0);
    fx.block().header.set_root_node(128);
  }
  void put(std::uint32_t position, bool leaf,
           const std::vector<std::pair<Bytes, std::uint32_t>>& entries, std::uint32_t right = 0,
           const Bytes& high = Bytes(4, 0xFF)) {
    fx.put_node(position, leaf, entries, right, high);
  }

  IndexFixture fx;
};

// Each descent of a sequence with one finger: the nodes it uses (one stamp each) and what it
// finds, against the descent from the root over the same nodes.
TEST_F(HandTreeTest, StartsAtTheDeepestNodeThatCoversTheKey) {
  struct Case {
    const char* what;
    const char* key;
    int uses;  // get_node calls: the levels the descent passes through
    std::uint32_t leaf;
  };
  const Case cases[] = {
      {"first descent, from the root", "BBBA", 3, 512},
      {"in the same leaf", "BBBB", 1, 512},
      {"equal to the leaf's high key", "CCCC", 1, 512},
      {"above the leaf, inside its parent", "DDDD", 2, 640},
      {"between the entries of the leaf", "EEEE", 1, 640},
      {"equal to the parent's high key", "HHHH", 1, 640},
      {"above the parent's high key", "JJJJ", 3, 768},
      {"in the rightmost leaf", "ZZZZ", 2, 896},
      {"all 0xFF, the rightmost high key", "\xFF\xFF\xFF\xFF", 1, 896},
      {"below the last key", "AAAA", 3, 512},
      {"again in the leaf", "BBBC", 1, 512},
  };
  // Every node held from the start, so the reference over held nodes sees all of them.
  for (std::uint32_t p : {128u, 256u, 384u, 512u, 640u, 768u, 896u}) {
    ASSERT_NE(get_node(fx.pool, p, fx.block()).node, nullptr);
  }
  DescentFinger finger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes key = text(c.key);
    TreeCursor want;
    NodeBuffer want_leaf{};
    ASSERT_EQ(
        reference::find_leaf_in_held_nodes(fx.pool, key.data(), fx.block(), 2, want, want_leaf),
        reference::HeldDescent::kAllHeld);
    const std::uint16_t before = fx.pool.use_counter;
    const TreeCursor got = find_leaf(fx.pool, key.data(), fx.block(), &finger);
    ASSERT_NE(got.leaf, nullptr);
    EXPECT_EQ(fx.pool.use_counter - before, c.uses);
    EXPECT_EQ(got.leaf->node_position, c.leaf);
    EXPECT_EQ(descent(got.leaf->node_position, got), descent(want_leaf.node_position, want));
  }
}

// What the finger must not be used for: a tree that changed, another root, another member.
TEST_F(HandTreeTest, ChangedTreesTakeTheDescentFromTheRoot) {
  struct Case {
    const char* what;
    void (*change)(IndexFixture&, DescentFinger&);
    int uses;  // 1: the finger was used; 3: the descent from the root
  };
  const Case cases[] = {
      {"nothing changed", [](IndexFixture&, DescentFinger&) {}, 1},
      {"a node allocated (a split)",
       [](IndexFixture& t, DescentFinger&) {
         auto& h = host_block(t.block()).header;
         h.set_logical_end(h.logical_end() + kNodeSize);
       },
       3},
      {"another root",
       [](IndexFixture& t, DescentFinger& f) { f.root = t.header().root_node() + kNodeSize; }, 3},
      {"another member's finger", [](IndexFixture&, DescentFinger& f) { f.file = 3; }, 3},
      {"forgotten", [](IndexFixture&, DescentFinger& f) { forget(f); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DescentFinger finger;
    ASSERT_NE(find_leaf(fx.pool, text("BBBA").data(), fx.block(), &finger).leaf, nullptr);
    c.change(fx, finger);
    const std::uint16_t before = fx.pool.use_counter;
    const TreeCursor got = find_leaf(fx.pool, text("BBBB").data(), fx.block(), &finger);
    ASSERT_NE(got.leaf, nullptr);
    EXPECT_EQ(got.leaf->node_position, 512u);
    EXPECT_EQ(fx.pool.use_counter - before, c.uses);
    EXPECT_EQ(got.depth, 2);
    EXPECT_EQ(got.path[1], 128u);
    EXPECT_EQ(got.path[2], 256u);
  }
}

// A level of two nodes under the root (as between a split and its new root): a descent that
// moved right records the node it descended from, and the next key starts below it.
TEST_F(HandTreeTest, RecordsTheNodeReachedByMovingRight) {
  // The root now points to 256 only: keys above HHHH reach 384 by its right link.
  put(128, false, {{Bytes(4, 0xFF), 256}});
  DescentFinger finger;
  TreeCursor got = find_leaf(fx.pool, text("JJJJ").data(), fx.block(), &finger);
  ASSERT_NE(got.leaf, nullptr);
  EXPECT_EQ(got.leaf->node_position, 768u);
  EXPECT_EQ(got.path[2], 384u);
  const std::uint16_t before = fx.pool.use_counter;
  got = find_leaf(fx.pool, text("KKKK").data(), fx.block(), &finger);
  ASSERT_NE(got.leaf, nullptr);
  EXPECT_EQ(fx.pool.use_counter - before, 1);
  EXPECT_EQ(got.leaf->node_position, 768u);
  EXPECT_EQ(got.depth, 2);
  EXPECT_EQ(got.path[1], 128u);
  EXPECT_EQ(got.path[2], 384u);
}

using Params = std::tuple<int /*key type*/, int /*duplicates*/, int /*node sectors*/>;

// Keys of a load, batch by batch: each batch sorted by the index's rule, as insert_batch offers
// them, with values that repeat (duplicates, or positions with duplicates allowed) and share
// leading bytes and trailing spaces.
struct Batches {
  std::vector<std::vector<std::pair<Bytes, std::uint32_t>>> batches;
};

Batches make_batches(std::mt19937& random, const KeyRule& rule, std::size_t value_length, int count,
                     int batch_size) {
  const std::uint8_t alphabet[] = {'a', 'b', ' ', 'z', 0x00, 0xFF};
  std::vector<Bytes> recent;
  Batches out;
  std::uint32_t position = 1;
  for (int done = 0; done < count; done += batch_size) {
    std::vector<std::pair<Bytes, std::uint32_t>> batch;
    for (int i = 0; i < batch_size; ++i) {
      Bytes v(value_length);
      if (!recent.empty() && random() % 8 == 0) {
        v = recent[random() % recent.size()];
      } else {
        for (auto& x : v) x = alphabet[random() % std::size(alphabet)];
        if (random() % 3 == 0) std::fill(v.begin() + random() % value_length, v.end(), ' ');
      }
      recent.push_back(v);
      Bytes key(static_cast<std::size_t>(rule.length), 0);
      std::copy(v.begin(), v.end(), key.begin());
      position += 3;
      batch.emplace_back(key, position);
    }
    // Sorted as ADDKEY sees the keys: with duplicates the position ends each key.
    const auto full = [&](const std::pair<Bytes, std::uint32_t>& k) {
      Bytes f = k.first;
      if (rule.duplicates) store_u32_be(f.data() + rule.length - 4, k.second);
      return f;
    };
    std::stable_sort(batch.begin(), batch.end(), [&](const auto& a, const auto& b) {
      return compare_keys(rule, full(a).data(), full(b).data()) < 0;
    });
    out.batches.push_back(batch);
  }
  return out;
}

class FingerLoadTest : public ::testing::TestWithParam<Params> {};

// Every descent of a load batch by batch, with a finger per batch, against the descent from the
// root over the same nodes (a pool that holds the whole tree), and the key then inserted as
// ADDKEY inserts it. The loaded tree holds the keys in order.
TEST_P(FingerLoadTest, EachDescentFindsWhatTheDescentFromTheRootFinds) {
  const auto [type, dup, sectors] = GetParam();
  const std::int16_t kl = dup == 1 ? 10 : 6;
  const unsigned seed = static_cast<unsigned>(100 * type + 10 * dup + sectors);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  IndexFixture fx(sectors == 1 ? 390 : 110, static_cast<std::int16_t>(sectors));
  fx.create(kl, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(dup));
  FileControlBlock& member = fx.block();
  const KeyRule rule = key_rule_of(member.header);
  const Batches load =
      make_batches(random, rule, static_cast<std::size_t>(dup == 1 ? kl - 4 : kl), 1500, 150);
  int descents = 0;
  int first_batch = 1;
  for (const auto& batch : load.batches) {
    DescentFinger finger;
    for (const auto& [value, position] : batch) {
      Bytes key = value;
      if (dup == 1) append_position(key.data(), member, position);
      if (member.header.root_node() == 0) {
        ASSERT_EQ(fx.add(value, position, 1), 0);
        continue;
      }
      TreeCursor want;
      NodeBuffer want_leaf{};
      ASSERT_EQ(reference::find_leaf_in_held_nodes(fx.pool, key.data(), member, finger.depth, want,
                                                   want_leaf),
                reference::HeldDescent::kAllHeld)
          << "the pool holds the whole tree";
      TreeCursor got = find_leaf(fx.pool, key.data(), member, &finger);
      ASSERT_NE(got.leaf, nullptr);
      ASSERT_EQ(descent(got.leaf->node_position, got), descent(want_leaf.node_position, want))
          << "descent " << descents;
      ASSERT_EQ(got.leaf->cursor_index, want_leaf.cursor_index);
      ASSERT_EQ(got.leaf->cursor_offset, want_leaf.cursor_offset);
      ++descents;
      if (got.place.compare == 0) continue;  // a duplicate, refused
      ASSERT_EQ(mark_updated(fx.e, member), 0);
      ASSERT_EQ(insert_entry(fx.pool, got, member, key.data(), position,
                             static_cast<std::int16_t>(first_batch)),
                0);
      member.header.set_active_count(member.header.active_count() + 1);
    }
    first_batch = 0;
  }
  EXPECT_GT(descents, 1000);
  fx.close();
  const TreeWalk w = fx.walk();
  EXPECT_TRUE(w.sound()) << w.report();
  EXPECT_GE(w.stats.levels, 2);
}

// The same load through add_key with a finger per batch and without any finger: the two index
// files agree byte for byte, in the smallest pool (where the finger's fewer node uses change
// which buffers are reused) and a larger one.
TEST_P(FingerLoadTest, LoadWithFingersWritesTheSameFile) {
  const auto [type, dup, sectors] = GetParam();
  const std::int16_t kl = dup == 1 ? 10 : 6;
  for (std::int16_t buffers : {3, 7, 40}) {
    const unsigned seed = static_cast<unsigned>(100 * type + 10 * dup + sectors + buffers);
    SCOPED_TRACE(testing::Message() << "buffers " << buffers << " seed " << seed);
    std::mt19937 random(seed);
    IndexFixture plain(buffers, static_cast<std::int16_t>(sectors));
    IndexFixture fingered(buffers, static_cast<std::int16_t>(sectors));
    plain.create(kl, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(dup));
    fingered.create(kl, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(dup));
    const Batches load = make_batches(random, key_rule_of(plain.header()),
                                      static_cast<std::size_t>(dup == 1 ? kl - 4 : kl), 3000, 300);
    std::int16_t hint = 1;
    for (const auto& batch : load.batches) {
      DescentFinger finger;
      for (const auto& [value, position] : batch) {
        const Status want = plain.add(value, position, hint);
        ASSERT_EQ(
            add_key(fingered.pool, IndexFixture::kFile, value.data(), position, hint, &finger),
            want);
      }
      hint = 0;
    }
    ASSERT_EQ(fingered.header().active_count(), plain.header().active_count());
    plain.close();
    fingered.close();
    ASSERT_EQ(fingered.os.files[IndexFixture::kName], plain.os.files[IndexFixture::kName]);
    const TreeWalk w = fingered.walk();
    EXPECT_TRUE(w.sound()) << w.report();
  }
}

std::string param_name(const testing::TestParamInfo<Params>& info) {
  const auto [type, dup, sectors] = info.param;
  return "Type" + std::to_string(type) + (dup == 1 ? "Dup" : "Unique") + "Node" +
         std::to_string(sectors * 128);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, FingerLoadTest,
                         testing::Combine(testing::Values(0, 1, 4, 8, 12), testing::Values(0, 1),
                                          testing::Values(1, 4)),
                         param_name);

}  // namespace
}  // namespace qv::test
