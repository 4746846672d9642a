// Tests of the search inside one node (bisection, scans from the cursor, the place it finds),
// of storing entries where the search puts them, and of the descent through hand-made trees.
#include "btree/node_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "files/coding.h"
#include "keys/compare.h"
#include "tests/btree/btree_fixture.h"

namespace qv::test {
namespace {

class NodeSearchTest : public ::testing::Test {
 protected:
  NodeSearchTest() { EXPECT_EQ(start_engine_and_pool(pool, 3, 2, 4), 0); }

  // A node of file 0, whose header `member` becomes.
  ScratchNode node(const FileHeader& member, bool leaf) {
    e.file_blocks[0].header = member;
    ScratchNode n(member, leaf);
    if (leaf) std::memset(high_key_slot(n.b), 0xFF, static_cast<std::size_t>(member.key_length()));
    return n;
  }
  // Appends keys in the order given, compressed against each predecessor as a search would.
  void fill(NodeBuffer& b, const std::vector<Bytes>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      at.compare = 0;
      at.prior_compare = 0;
      if (i > 0) {
        entry_key(e, b, static_cast<std::int16_t>(i));
        // Unsorted keys (to mislead a search) have no predecessor to share bytes with.
        at.prior_compare = std::max<std::int16_t>(
            0, compare_keys(rule(), keys[i].data(), keys[i - 1].data()));
        at.prior_pad = b.cursor_pad;
      }
      store_entry(e, b, at, keys[i].data(), static_cast<std::uint32_t>(100 + i));
      b.header.key_count = static_cast<std::int16_t>(i + 1);
    }
    clear_cursor(b);
  }
  std::int16_t compare(const Bytes& a, const Bytes& b) {
    return compare_keys(rule(), a.data(), b.data());
  }
  KeyRule rule() const { return key_rule_of(e.file_blocks[0].header); }
  std::int16_t search(NodeBuffer& b, const std::uint8_t* key) {
    return search_node(e, b, rule(), key, at);
  }

  FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  NodePlace at;  // where the last search put the key
};

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Ten entries, the key between entries 7 and 8: the bisection looks at entries 6 and 9 only, then
// the scan at 7 and 8. Entries it must not look at are made to mislead it.
TEST_F(NodeSearchTest, BisectsTenEntriesDownToThree) {
  ScratchNode n = node(member_geometry(512, 4, 0, 0), true);
  const Bytes high = {0xF0, 0xF0, 0xF0, 0xF0};
  const Bytes low = {0, 0, 0, 0};
  fill(n.b, {high, high, high, high, high, text("AAAA"), text("ABCA"), text("ABCE"),
             text("ABDA"), low});
  const Bytes key = text("ABCD");
  EXPECT_EQ(search(n.b, key.data()), 8);
  EXPECT_EQ(at.slot, 8);
  EXPECT_EQ(at.compare, compare(key, text("ABCE")));
  EXPECT_EQ(at.prior_compare, 4) << "the comparison with entry 7";
}

TEST_F(NodeSearchTest, LeafResultsAndGlobals) {
  for (std::uint8_t type : {0, 12}) {
    SCOPED_TRACE(testing::Message() << "key type " << int{type});
    ScratchNode empty = node(member_geometry(512, 4, type, 0), true);
    EXPECT_EQ(search(empty.b, text("KKKK").data()), kAfterLast);
    EXPECT_EQ(at.slot, 0);
    EXPECT_EQ(at.compare, -1);

    ScratchNode n = node(member_geometry(512, 4, type, 0), true);
    fill(n.b, {text("BBBB"), text("DDDD"), text("FFFF")});
    std::memcpy(high_key_slot(n.b), "HHHH", 4);

    EXPECT_EQ(search(n.b, text("DDDD").data()), 2);
    EXPECT_EQ(at.compare, 0);

    EXPECT_EQ(search(n.b, text("CCCC").data()), 2);
    EXPECT_EQ(at.compare, -1);

    EXPECT_EQ(search(n.b, text("FFGG").data()), kAfterLast) << "above all, not above high";
    EXPECT_EQ(at.slot, 4);
    EXPECT_EQ(at.compare, 3);

    EXPECT_EQ(search(n.b, text("HHHI").data()), kBeyondHighKey);
    EXPECT_EQ(at.slot, 0);
    EXPECT_EQ(at.compare, 1);

    std::memset(high_key_slot(n.b), 0xFF, 4);
    EXPECT_EQ(search(n.b, Bytes(4, 0xFF).data()), kAfterLast)
        << "nothing lies beyond the rightmost leaf";
  }
}

TEST_F(NodeSearchTest, BranchHighKeyIsItsLastEntry) {
  for (std::uint8_t type : {0, 4}) {
    SCOPED_TRACE(testing::Message() << "key type " << int{type});
    ScratchNode n = node(member_geometry(512, 4, type, 0), false);
    fill(n.b, {text("BBBB"), text("DDDD")});
    EXPECT_EQ(search(n.b, text("DDDE").data()), kBeyondHighKey);
    EXPECT_EQ(at.slot, 0);
    EXPECT_EQ(at.compare, 1);
    EXPECT_EQ(search(n.b, text("CCCC").data()), 2);
  }
}

// In a compressed node the scan starts behind the cursor when the key lies behind it. Entries
// before the cursor are spoilt after it has passed them, so that a search that read them again
// would answer differently.
TEST_F(NodeSearchTest, CompressedScanStartsAtTheCursor) {
  ScratchNode n = node(member_geometry(512, 4, 4, 0), true);
  NodeBuffer& b = n.b;
  fill(b, {text("AAAA"), text("BBBB"), text("CCCC"), text("DDDD"), text("EEEE"), text("GGGG"),
           text("IIII")});
  // Each entry is 9 bytes: pointer, lead count 0, 4 key bytes. Spoil the keys of entries 1 to 4
  // once the cursor has passed them: read again, they are above every other key.
  entry_key(e, b, 5);
  for (int i = 0; i < 4; ++i) std::memset(b.body + 9 * i + 5, 0xF0, 4);

  EXPECT_EQ(search(b, text("HHHH").data()), 7);
  EXPECT_EQ(at.prior_compare, compare(text("HHHH"), text("GGGG")));

  // Smaller than the current entry: the scan starts from entry 1 again, and meets the spoilt one.
  entry_key(e, b, 5);
  EXPECT_EQ(search(b, text("CCCC").data()), 1);
  EXPECT_EQ(at.prior_compare, 0);

  // Equal to the current entry: answered from expanded_entry without decoding anything, even
  // with every entry up to the current one destroyed (decoding them would be fatal).
  entry_key(e, b, 5);
  std::memset(b.body, 0xF0, 5 * 9);
  EXPECT_EQ(search(b, text("EEEE").data()), 5);
  EXPECT_EQ(at.compare, 0);
  EXPECT_EQ(at.prior_compare, -1);
}

TEST_F(NodeSearchTest, CompressedBranchBeyondItsLastEntry) {
  ScratchNode n = node(member_geometry(512, 4, 12, 0), false);
  fill(n.b, {text("BB  "), text("DD  ")});
  EXPECT_EQ(search(n.b, text("DDA ").data()), kBeyondHighKey);
  EXPECT_EQ(at.compare, 1);
  EXPECT_EQ(at.slot, 0);
}

// Shared leading bytes are stored once only where they lie before the pad of the entry that
// holds them: a lead count never reaches into the predecessor's pad, and a successor's lead count
// never into the new key's. Through the search, whose globals carry the pads.
TEST_F(NodeSearchTest, LeadCountsStopWhereThePadBegins) {
  const FileHeader m = member_geometry(512, 6, 12, 0);
  for (bool from_cursor : {false, true}) {
    SCOPED_TRACE(testing::Message() << "cursor on the predecessor " << from_cursor);
    ScratchNode n = node(m, true);
    fill(n.b, {text("AB    ")});
    if (from_cursor) entry_key(e, n.b, 1);
    at.prior_pad = 0;
    const Bytes key = text("AB  X ");
    ASSERT_EQ(search(n.b, key.data()), kAfterLast);
    EXPECT_EQ(at.prior_pad, 4);
    at.compare = 0;  // appended, as ADDKEY does after the last entry
    store_entry(e, n.b, at, key.data(), 7);
    // The 4 shared bytes "AB  " end in the predecessor's pad: only "AB" is shared.
    EXPECT_EQ(n.used_body(), bytes_of({100, 0, 0, 0, 0, 4, 'A', 'B',  //
                                       7, 0, 0, 0, 2, 1, ' ', ' ', 'X'}));
  }
  {
    ScratchNode n = node(m, true);
    fill(n.b, {text("A  X  ")});
    const Bytes key = text("A     ");
    ASSERT_EQ(search(n.b, key.data()), 1);
    EXPECT_EQ(at.compare, -4);
    store_entry(e, n.b, at, key.data(), 7);
    // The successor shares "A  " with the new key, whose pad begins after "A".
    EXPECT_EQ(n.used_body(), bytes_of({7, 0, 0, 0, 0, 5, 'A',  //
                                       100, 0, 0, 0, 1, 2, ' ', ' ', 'X'}));
  }
}

// Random keys stored one by one where the search puts them, as ADDKEY does, decode to the sorted
// set after every insertion, in every format and compression. The alphabet is small and has
// spaces, so keys share prefixes and end in pads.
TEST_F(NodeSearchTest, StoredEntriesDecodeToTheSortedKeys) {
  const std::uint8_t alphabet[] = {' ', 'A', 'B', 0x00, 0xFE};
  for (std::uint8_t type : {0, 4, 8, 12, 1}) {
    for (std::uint8_t dup : {0, 1}) {
      for (bool leaf : {true, false}) {
        const unsigned seed = 1000u * type + 10u * dup + (leaf ? 1u : 0u);
        SCOPED_TRACE(testing::Message() << "key type " << int{type} << " duplicates " << int{dup}
                                        << " leaf " << leaf << " seed " << seed);
        std::mt19937 random(seed);
        const std::int16_t kl = dup == 1 ? 10 : 6;
        ScratchNode n = node(member_geometry(512, kl, type, dup), leaf);
        NodeBuffer& b = n.b;
        std::vector<std::pair<Bytes, std::uint32_t>> model;
        if (!leaf) {
          // A branch node that the keys do not lie beyond: the rightmost, ending in all 0xFF.
          fill(b, {Bytes(static_cast<std::size_t>(kl), 0xFF)});
          model.push_back({Bytes(static_cast<std::size_t>(kl), 0xFF), 100});
        }
        std::uint32_t next_pointer = 1;
        for (int round = 0; round < 400; ++round) {
          Bytes key(static_cast<std::size_t>(kl));
          for (auto& x : key) x = alphabet[random() % std::size(alphabet)];
          const std::uint32_t pointer = next_pointer++;
          if (dup == 1) store_u32_be(key.data() + kl - 4, pointer);
          const std::int16_t r = search(b, key.data());
          ASSERT_NE(r, kBeyondHighKey);
          if (at.compare == 0) continue;
          if (at.slot == 0 || at.slot > b.header.key_count) {
            at.compare = 0;
          }
          store_entry(e, b, at, key.data(), pointer);
          b.header.key_count = static_cast<std::int16_t>(b.header.key_count + 1);
          model.push_back({key, pointer});
          std::sort(model.begin(), model.end(), [&](const auto& x, const auto& y) {
            return compare(x.first, y.first) < 0;
          });
          // Decode from scratch in a copy, so that the node's own cursor stays as the search
          // left it for the next insertion.
          NodeBuffer copy = b;
          clear_cursor(copy);
          for (std::size_t i = 0; i < model.size(); ++i) {
            const auto index = static_cast<std::int16_t>(i + 1);
            const std::uint8_t* k = entry_key(e, copy, index);
            ASSERT_EQ(Bytes(k, k + kl), model[i].first) << "entry " << index;
            ASSERT_EQ(entry_pointer(e, copy, index), model[i].second) << "entry " << index;
          }
          ASSERT_EQ(copy.cursor_offset + copy.cursor_length, b.header.bytes_used);
          if (b.header.bytes_used + 40 > b.byte_limit) break;
        }
        EXPECT_GT(model.size(), 20u);
      }
    }
  }
}

// What a search leaves behind: its result, the place and the node's cursor with the expanded
// entry, as one text, so that a difference shows every field.
std::string outcome(std::int16_t result, const NodePlace& at, const NodeBuffer& b) {
  std::string s = "result " + std::to_string(result) + " slot " + std::to_string(at.slot) +
                  " compare " + std::to_string(at.compare) + " prior_compare " +
                  std::to_string(at.prior_compare) + " prior_pad " + std::to_string(at.prior_pad) +
                  " cursor " + std::to_string(b.cursor_index) + "@" +
                  std::to_string(b.cursor_offset) + "+" + std::to_string(b.cursor_length) +
                  " pad " + std::to_string(b.cursor_pad) + " expanded";
  for (std::uint8_t x : b.expanded_entry) s += " " + std::to_string(x);
  return s;
}

// Search keys and node entries of the tables below: values of 8 bytes that share leading bytes
// and end in spaces in many ways; with duplicates the record position follows.
const char* const kEntryValues[] = {"AB      ", "ABC     ", "ABCD    ", "ABCDE   ", "ABD     ",
                                    "B       ", "BA   X  ", "BAAAAAAA", "C       ", "CCCCCCCC"};
const char* const kProbeValues[] = {
    "A       ", "AB      ", "ABCC    ", "ABCD    ",
    "ABCDD   ", "ABCDEF  ", "ABD     ", "B       ",
    "BA      ", "BA   X  ", "BAAAAAAA", "CA      ",
    "CCCCCCCC", "D       ", "F       ", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};

// Every search of these nodes, from every cursor position, against the model of the place (the
// first entry not smaller than the key, the comparison with it) and against the reference scan
// for every field it leaves: key types 0, 1, 4, 8, 12, with and without duplicates, leaves and
// branch nodes, keys before, equal to, between and after the entries, at and above the high key.
TEST_F(NodeSearchTest, EveryPlaceAndCursorAsTheReferenceLeavesThem) {
  for (std::uint8_t type : {0, 1, 4, 8, 12}) {
    for (std::uint8_t dup : {0, 1}) {
      for (bool leaf : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "key type " << int{type} << " duplicates " << int{dup} << " leaf " << leaf);
        const std::size_t kl = dup == 1 ? 12 : 8;
        const FileHeader m = member_geometry(512, static_cast<std::int16_t>(kl), type, dup);
        ScratchNode n = node(m, leaf);
        // The entries, with positions 100, 110, ... and with duplicates one value twice.
        std::vector<Bytes> keys;
        std::uint32_t position = 100;
        for (const char* v : kEntryValues) {
          Bytes k = padded(v, kl);
          if (dup == 1) store_u32_be(k.data() + 8, position);
          keys.push_back(k);
          position += 10;
        }
        if (dup == 1) {
          Bytes again = keys[4];
          store_u32_be(again.data() + 8, 1000);
          keys.push_back(again);
        }
        std::sort(keys.begin(), keys.end(),
                  [&](const Bytes& a, const Bytes& b) { return compare(a, b) < 0; });
        fill(n.b, keys);
        const Bytes high = padded("E       ", kl);
        if (leaf) std::memcpy(high_key_slot(n.b), high.data(), kl);

        std::vector<Bytes> probes;
        for (const char* v : kProbeValues) {
          for (std::uint32_t p : {99u, 140u, 1000u, 5000u}) {
            Bytes k = padded(v, kl);
            if (dup == 0 && p != 99u) continue;
            if (dup == 1) store_u32_be(k.data() + 8, p);
            probes.push_back(k);
          }
        }
        const auto count = static_cast<std::int16_t>(keys.size());
        for (const Bytes& key : probes) {
          // The model: the first entry not smaller than the key.
          std::int16_t want_slot = 0;
          while (want_slot < count && compare(key, keys[static_cast<std::size_t>(want_slot)]) > 0) {
            ++want_slot;
          }
          const bool beyond = leaf ? compare(key, high) > 0 : want_slot == count;
          for (std::int16_t start = 0; start <= count; ++start) {
            SCOPED_TRACE(testing::Message()
                         << "key " << testing::PrintToString(key) << " cursor from " << start);
            clear_cursor(n.b);
            if (start > 0) entry_key(e, n.b, start);
            NodeBuffer before = n.b;
            NodePlace want;
            want.prior_pad = 77;
            at = want;
            const std::int16_t want_result =
                reference::search_node(e, before, rule(), key.data(), want);
            const std::int16_t got = search(n.b, key.data());
            ASSERT_EQ(outcome(got, at, n.b), outcome(want_result, want, before));
            if (beyond) {
              EXPECT_EQ(got, kBeyondHighKey);
              EXPECT_EQ(at.slot, 0);
              EXPECT_EQ(at.compare, 1);
            } else if (want_slot == count) {
              EXPECT_EQ(got, kAfterLast);
              EXPECT_EQ(at.slot, count + 1);
            } else {
              EXPECT_EQ(got, want_slot + 1);
              EXPECT_EQ(at.compare, compare(key, keys[static_cast<std::size_t>(want_slot)]));
              EXPECT_EQ(n.b.cursor_index, want_slot + 1) << "the cursor stays on the entry found";
            }
          }
        }
      }
    }
  }
}

// Random nodes, from small ones to compressed nodes of hundreds of entries in 4096 bytes,
// random cursors and random keys: every search leaves what the reference scan leaves.
TEST_F(NodeSearchTest, RandomNodesSearchAsTheReference) {
  const std::uint8_t alphabet[] = {' ', 'A', 'B', 0x00, 0xFE};
  for (std::uint8_t type : {0, 1, 4, 8, 12, 16, 17}) {
    for (std::uint8_t dup : {0, 1}) {
      for (bool leaf : {true, false}) {
        for (std::uint16_t node_size : {128, 512, 4096}) {
          const unsigned seed = 7u * type + 3u * dup + (leaf ? 1u : 0u) + node_size;
          SCOPED_TRACE(testing::Message()
                       << "key type " << int{type} << " duplicates " << int{dup} << " leaf " << leaf
                       << " node " << node_size << " seed " << seed);
          std::mt19937 random(seed);
          const std::size_t kl = dup == 1 ? 10 : 6;
          const FileHeader m = member_geometry(node_size, static_cast<std::int16_t>(kl), type, dup);
          const auto any_key = [&] {
            Bytes k(kl);
            for (auto& x : k) x = alphabet[random() % std::size(alphabet)];
            return k;
          };
          for (int round = 0; round < 12; ++round) {
            ScratchNode n = node(m, leaf);
            std::set<Bytes, SameLengthLess> distinct;
            const std::size_t want = random() % 2000;
            for (std::size_t i = 0; i < want; ++i) distinct.insert(any_key());
            std::vector<Bytes> keys(distinct.begin(), distinct.end());
            std::sort(keys.begin(), keys.end(),
                      [&](const Bytes& a, const Bytes& b) { return compare(a, b) < 0; });
            // As many as the node's byte limit takes.
            std::vector<Bytes> stored;
            for (const Bytes& k : keys) {
              NodeBuffer probe = n.b;
              stored.push_back(k);
              fill(n.b, stored);
              if (n.b.header.bytes_used > n.b.byte_limit) {
                stored.pop_back();
                n.b = probe;
                n.repoint();
                fill(n.b, stored);
                break;
              }
            }
            if (leaf) {
              const Bytes high = any_key();
              std::memcpy(high_key_slot(n.b), high.data(), kl);
            }
            const auto count = n.b.header.key_count;
            for (int probe = 0; probe < 60; ++probe) {
              clear_cursor(n.b);
              const auto start = static_cast<std::int16_t>(count == 0 ? 0 : random() % (count + 1));
              if (start > 0) entry_key(e, n.b, start);
              const Bytes key =
                  probe % 3 == 0 && count > 0 ? stored[random() % stored.size()] : any_key();
              NodeBuffer before = n.b;
              NodePlace want_place;
              want_place.prior_pad = static_cast<std::int16_t>(random() % 9);
              at = want_place;
              const std::int16_t want_result =
                  reference::search_node(e, before, rule(), key.data(), want_place);
              const std::int16_t got = search(n.b, key.data());
              ASSERT_EQ(outcome(got, at, n.b), outcome(want_result, want_place, before))
                  << "entries " << count << " cursor from " << start << " key "
                  << testing::PrintToString(key);
            }
          }
        }
      }
    }
  }
}

// Trees made by hand in an index file, each node written with the layout code.
class DescentTest : public ::testing::Test {
 protected:
  DescentTest() : fx(3, 1) { fx.create(4, 0, 0); }
  // Writes a node with these (key, pointer) entries at `position` of the file.
  void put(std::uint32_t position, bool leaf,
           const std::vector<std::pair<Bytes, std::uint32_t>>& entries, std::uint32_t right = 0,
           const Bytes& high = Bytes(4, 0xFF)) {
    fx.put_node(position, leaf, entries, right, high);
  }
  void set_root(std::uint32_t root) { fx.block().header.set_root_node(root); }

  IndexFixture fx;
};

// The root level is momentarily two nodes (as between a split and the new root): a key beyond
// the first one's high key moves right and records only the node it descends from.
TEST_F(DescentTest, MovesRightAndRecordsTheNodeItDescendsFrom) {
  put(128, false, {{text("CCCC"), 384}}, 256);
  put(256, false, {{text("MMMM"), 512}, {Bytes(4, 0xFF), 640}});
  put(384, true, {{text("BBBB"), 1}, {text("CCCC"), 2}}, 512, text("CCCC"));
  put(512, true, {{text("DDDD"), 3}, {text("MMMM"), 4}}, 640, text("MMMM"));
  put(640, true, {{text("PPPP"), 5}}, 0);
  set_root(128);

  TreeCursor cursor = find_leaf(fx.pool, text("EEEE").data(), fx.block());
  ASSERT_NE(cursor.leaf, nullptr);
  EXPECT_EQ(cursor.leaf->node_position, 512u);
  EXPECT_EQ(cursor.depth, 1);
  EXPECT_EQ(cursor.path[1], 256u);
  EXPECT_EQ(cursor.place.slot, 2);

  cursor = find_leaf(fx.pool, text("ZZZZ").data(), fx.block());
  ASSERT_NE(cursor.leaf, nullptr);
  EXPECT_EQ(cursor.leaf->node_position, 640u);
  EXPECT_EQ(cursor.place.slot, 2) << "after the last entry";
}

TEST_F(DescentTest, BrokenTreesStopTheProgram) {
  // An empty branch node: no entry can take the key.
  put(128, false, {});
  set_root(128);
  EXPECT_EQ(fatal_output(fx.os, [&] { (void)find_leaf(fx.pool, text("AAAA").data(), fx.block()); }),
            fatal_message(218));

  // A zero child pointer.
  put(256, false, {{Bytes(4, 0xFF), 0}});
  set_root(256);
  EXPECT_EQ(fatal_output(fx.os, [&] { (void)find_leaf(fx.pool, text("AAAA").data(), fx.block()); }),
            fatal_message(219));

  // Ten branch levels above a leaf: node i points to node i + 1.
  for (std::uint32_t i = 0; i < 10; ++i) {
    put(1024 + 128 * i, false, {{Bytes(4, 0xFF), 1024 + 128 * (i + 1)}});
  }
  put(1024 + 128 * 10, true, {{text("AAAA"), 1}});
  set_root(1024);
  EXPECT_EQ(fatal_output(fx.os, [&] { (void)find_leaf(fx.pool, text("AAAA").data(), fx.block()); }),
            fatal_message(240));
  // Nine branch levels are the most the descent takes.
  set_root(1024 + 128);
  const TreeCursor cursor = find_leaf(fx.pool, text("AAAA").data(), fx.block());
  ASSERT_NE(cursor.leaf, nullptr);
  EXPECT_EQ(cursor.depth, 9);
  EXPECT_EQ(cursor.path[9], 1024u + 128u * 9u);
}

}  // namespace
}  // namespace qv::test
