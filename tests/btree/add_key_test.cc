// Tests of ADDKEY: the first key, rejected keys, split points and links, the split of nodes with
// compressed entries of different lengths, the spare area behind node images, the free-space
// index nodes of a variable-length data file, and failed writes.
#include "btree/add_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "btree/node_pool.h"
#include "btree/node_search.h"
#include "files/coding.h"
#include "files/record_mark.h"
#include "tests/btree/btree_fixture.h"

namespace qv::test {
namespace {

Bytes filled(std::size_t length, std::uint8_t first, std::uint8_t rest) {
  Bytes k(length, rest);
  k[0] = first;
  return k;
}

// A key whose first bytes are the big-endian number i, the rest `fill`.
Bytes numbered(std::size_t length, std::uint32_t i, std::uint8_t fill = 'k') {
  Bytes k(length, fill);
  store_u32_be(k.data(), i);
  return k;
}

void expect_sound(IndexFixture& fx, const std::vector<Entry>* expected = nullptr) {
  std::vector<Entry> seen;
  const TreeWalk w = fx.walk(&seen);
  EXPECT_TRUE(w.sound()) << w.report();
  EXPECT_TRUE(w.complete);
  if (expected != nullptr) {
    EXPECT_EQ(seen, *expected);
  }
}

TEST(AddKeyTest, FirstKeyMakesALeafRoot) {
  IndexFixture fx(3, 1);
  fx.create(10, 0, 0);
  ASSERT_EQ(fx.add(padded("FIRST", 10), 777), 0);
  EXPECT_EQ(fx.header().root_node(), 128u) << "the first node behind the header area";
  EXPECT_EQ(fx.header().active_count(), 1);
  EXPECT_EQ(fx.header().update_flag(), kUpdateFlagInProgress);
  EXPECT_EQ(fx.os.files[IndexFixture::kName][16], kUpdateFlagInProgress) << "written at once";
  fx.close();

  ScratchNode root = fx.node_at(128);
  EXPECT_EQ(root.b.header.leaf_flag, 1);
  EXPECT_EQ(root.b.header.key_count, 1);
  EXPECT_EQ(Bytes(high_key_slot(root.b), high_key_slot(root.b) + 10), Bytes(10, 0xFF));
  const std::vector<Entry> expected = {{padded("FIRST", 10), 777}};
  expect_sound(fx, &expected);
}

// A duplicate and a zero position are refused before anything changes: nothing read, written or
// marked.
TEST(AddKeyTest, RejectedKeysChangeNothing) {
  IndexFixture fx(3, 1);
  fx.create(10, 0, 0);
  for (std::uint32_t i = 1; i <= 40; ++i) ASSERT_EQ(fx.add(numbered(10, i), i), 0);
  fx.close();
  fx.reopen();
  const Bytes before = fx.os.files[IndexFixture::kName];

  const int writes = fx.os.write_calls;
  EXPECT_EQ(fx.add(numbered(10, 17), 99), DUPLICATE_KEY_ERR);
  EXPECT_EQ(fx.e.errors.engine_error, DUPLICATE_KEY_ERR);
  const int reads = fx.os.read_calls;
  EXPECT_EQ(fx.add(numbered(10, 1000), 0), ZERO_POSITION_ERR);
  EXPECT_EQ(fx.e.errors.engine_error, ZERO_POSITION_ERR);
  EXPECT_EQ(fx.os.read_calls, reads);
  EXPECT_EQ(fx.os.write_calls, writes);
  EXPECT_EQ(fx.header().update_flag(), kUpdateFlagClean);
  EXPECT_EQ(fx.header().active_count(), 40);
  fx.close();
  EXPECT_EQ(fx.os.files[IndexFixture::kName], before);
  expect_sound(fx);
}

TEST(AddKeyTest, ReadOnlyFileIsRefused) {
  IndexFixture fx(3, 1);
  fx.create(10, 0, 0);
  fx.close();
  ASSERT_EQ(open_file(fx.e, IndexFixture::kFile, IndexFixture::kName, kModeReadOnly), 0);
  EXPECT_EQ(fx.add(numbered(10, 1), 1), READ_ONLY_ERR);
  EXPECT_EQ(fx.e.errors.engine_error, READ_ONLY_ERR);
  EXPECT_EQ(fx.header().root_node(), 0u);
}

TEST(AddKeyTest, FileThatIsNotOpenIsRefused) {
  IndexFixture fx(3, 1);
  EXPECT_EQ(fx.add(numbered(10, 1), 1), BLOCK_STATE_ERR);
  EXPECT_EQ(add_key(fx.pool, 9, numbered(10, 1).data(), 1, 0), FILE_NUMBER_RANGE_ERR);
  EXPECT_EQ(fx.e.errors.engine_error, FILE_NUMBER_RANGE_ERR);
}

// With duplicates the record position ends the key: equal values are kept in position order; the
// same value at the same position is a duplicate.
TEST(AddKeyTest, EqualValuesWithDuplicatesSortByPosition) {
  IndexFixture fx(3, 1);
  fx.create(8, 0, 1);
  const Bytes value = padded("SAME", 8);  // the last 4 bytes are replaced
  for (std::uint32_t position : {300u, 100u, 0x01000000u, 200u}) {
    ASSERT_EQ(fx.add(value, position), 0);
  }
  EXPECT_EQ(fx.add(value, 200), DUPLICATE_KEY_ERR);
  EXPECT_EQ(fx.header().active_count(), 4);
  fx.close();
  std::vector<Entry> expected;
  for (std::uint32_t position : {100u, 200u, 300u, 0x01000000u}) {
    Bytes k = padded("SAME", 8);
    store_u32_be(k.data() + 4, position);
    expected.push_back({k, position});
  }
  expect_sound(fx, &expected);
}

// Key length 29 in 512-byte nodes: a leaf takes 14 entries, the 15th splits it, at entry 7 by
// the middle or at entry 12 by six sevenths. The root splits into a branch root of two entries.
TEST(AddKeyTest, SplitPointsOfFifteenEntries) {
  struct Case {
    std::int16_t hint;
    std::int16_t old_count;
  };
  for (const Case c : {Case{0, 7}, Case{1, 12}}) {
    SCOPED_TRACE(testing::Message() << "hint " << c.hint);
    IndexFixture fx(3, 4);
    fx.create(29, 0, 0);
    ASSERT_EQ(fx.header().leaf_max_keys(), 15);
    for (std::uint32_t i = 1; i <= 14; ++i) ASSERT_EQ(fx.add(numbered(29, i), i, c.hint), 0);
    const std::uint32_t old_root = fx.header().root_node();
    ASSERT_EQ(fx.add(numbered(29, 15), 15, c.hint), 0);
    const std::uint32_t root = fx.header().root_node();
    EXPECT_NE(root, old_root);
    fx.close();

    ScratchNode r = fx.node_at(root);
    ASSERT_EQ(r.b.header.leaf_flag, 0);
    ASSERT_EQ(r.b.header.key_count, 2);
    const std::uint32_t left = child_pointer(fx.e, r.b, 1);
    const std::uint32_t right = child_pointer(fx.e, r.b, 2);
    EXPECT_EQ(left, old_root);
    EXPECT_EQ(fx.keys_at(root),
              (std::vector<Bytes>{numbered(29, static_cast<std::uint32_t>(c.old_count)),
                                  Bytes(29, 0xFF)}));
    EXPECT_EQ(fx.node_at(left).b.header.key_count, c.old_count);
    EXPECT_EQ(fx.node_at(right).b.header.key_count, 15 - c.old_count);
    EXPECT_EQ(fx.node_at(left).b.header.right_link, right);
    EXPECT_EQ(fx.node_at(right).b.header.left_link, left);
    const TreeWalk w = fx.walk();
    EXPECT_TRUE(w.sound()) << w.report();
    EXPECT_EQ(w.stats.levels, 2);
  }
}

// A leaf split in the middle of a level: the old node's former right neighbour links left to the
// new node.
TEST(AddKeyTest, SplitInTheMiddleRelinksTheRightNeighbour) {
  IndexFixture fx(3, 4);
  fx.create(29, 0, 0);
  for (std::uint32_t i = 100; i < 115; ++i) ASSERT_EQ(fx.add(numbered(29, i), i), 0);
  // Leaves at 512 (7 keys) and 1024 (8 keys), root at 1536; the next node will be at 2048.
  for (std::uint32_t i = 1; i <= 8; ++i) ASSERT_EQ(fx.add(numbered(29, i), i), 0);
  fx.close();
  EXPECT_EQ(fx.node_at(512).b.header.right_link, 2048u);
  EXPECT_EQ(fx.node_at(2048).b.header.right_link, 1024u);
  EXPECT_EQ(fx.node_at(1024).b.header.left_link, 2048u);
  EXPECT_EQ(fx.node_at(2048).b.header.left_link, 512u);
  expect_sound(fx);
}

// Ascending keys with hint 1 as a sorted load gives them: every level splits, branch nodes too.
TEST(AddKeyTest, AscendingLoadOfAThousandKeys) {
  IndexFixture fx(3, 1);
  fx.create(12, 0, 0);
  std::vector<Entry> expected;
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    ASSERT_EQ(fx.add(numbered(12, i * 7), i, 1), 0);
    expected.push_back({numbered(12, i * 7), i});
  }
  EXPECT_EQ(fx.header().active_count(), 1000);
  fx.close();
  std::vector<Entry> seen;
  const TreeWalk w = fx.walk(&seen);
  EXPECT_TRUE(w.sound()) << w.report();
  EXPECT_EQ(seen, expected);
  EXPECT_GE(w.stats.levels, 3);
  EXPECT_GT(w.stats.leaf_fill_avg, 0.8) << "six sevenths, not one half";
}

// Key type 4, key length 32, 128-byte nodes: a leaf holds entries up to byte 78. A full key takes
// 37 bytes, one sharing 31 bytes with its predecessor 6. The split point by count alone leaves
// one half beyond the limit in these cases; the split must keep both within it.
TEST(AddKeyTest, CompressedSplitKeepsBothHalvesWithinTheLimit) {
  struct Case {
    const char* name;
    Bytes last_key;
    std::int16_t hint;
    std::int16_t old_count;  // entries left in the old leaf
  };
  const Bytes smaller = filled(32, 'A', 'q');  // before all, shares nothing
  const Bytes larger = filled(32, 'Z', 'q');   // after all, shares nothing
  // Entries end at 37 (the new first key), 74, 80, ... or at 37, 43, ..., 73 and 110 (the new
  // last key). Where the split point leaves a half beyond 78, the largest point whose old half
  // fits is taken.
  const Case cases[] = {
      {"smaller key: the middle split would keep 86 bytes", smaller, 0, 2},
      {"smaller key, hint 1: so would the fallback to the middle", smaller, 1, 2},
      {"larger key: the middle split would move 86 bytes", larger, 0, 7},
      {"larger key, hint 1: six sevenths fits both halves and is kept", larger, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fx(3, 1);
    fx.create(32, 4, 0);
    ASSERT_EQ(fx.header().leaf_byte_limit(), 78);
    std::vector<Entry> expected;
    for (std::uint8_t i = 0; i < 7; ++i) {
      Bytes k = filled(32, 'M', 'm');
      k[31] = static_cast<std::uint8_t>('a' + i);
      ASSERT_EQ(fx.add(k, 10u + i, c.hint), 0);
      expected.push_back({k, 10u + i});
    }
    ASSERT_EQ(fx.add(c.last_key, 99, c.hint), 0);
    expected.push_back({c.last_key, 99});
    std::sort(expected.begin(), expected.end(), forward_order);
    fx.close();

    std::vector<Entry> seen;
    const TreeWalk w = fx.walk(&seen);
    EXPECT_TRUE(w.sound()) << w.report();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(w.stats.leaf_nodes, 2u);
    ScratchNode root = fx.node_at(fx.header().root_node());
    EXPECT_EQ(fx.node_at(child_pointer(fx.e, root.b, 1)).b.header.key_count, c.old_count);
  }
}

// A node's body past its entries is zeros in the file (a leaf's high-key slot aside), whatever
// its buffer held before: the files then do not depend on which buffer or engine built them. The
// pool's images start full of another file's bytes, the pool is small so that every buffer is
// taken again and again, and both new nodes and the old halves of splits are checked, in every
// entry format and compression, in random and ascending order.
TEST(AddKeyTest, NodeBytesPastTheEntriesAreZeros) {
  struct Case {
    const char* name;
    std::int16_t key_length;
    std::uint8_t key_type;
    std::uint8_t duplicates;
    bool ascending;
  };
  const Case cases[] = {
      {"whole keys, random", 10, 0, 0, false},
      {"whole keys with duplicates, ascending", 10, 0, 1, true},
      {"lead and pad counts, random", 24, 12, 0, false},
      {"lead counts with duplicates, random", 16, 4, 1, false},
      {"pad counts, ascending", 12, 8, 0, true},
      {"reversed order with duplicates, random", 8, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fx(4, 1);
    std::fill_n(fx.pool.image_area,
                static_cast<std::size_t>(fx.pool.buffer_count) * node_image_stride(fx.e), 0xA5);
    fx.create(c.key_length, c.key_type, c.duplicates);
    std::mt19937 rng(11);
    std::vector<std::uint32_t> order(600);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    if (!c.ascending) std::shuffle(order.begin(), order.end(), rng);
    for (std::uint32_t i : order) {
      // Shared leading bytes and trailing spaces, so that the compressed forms differ in length.
      Bytes k(static_cast<std::size_t>(c.key_length), ' ');
      const std::string digits = std::to_string(i * 7919u % 100000u);
      std::copy(digits.begin(), digits.end(), k.begin() + 2);
      k[0] = 'K';
      k[1] = static_cast<std::uint8_t>('a' + i % 3);
      if (c.duplicates != 0) append_position(k.data(), fx.block(), i);
      ASSERT_EQ(fx.add(k, i, c.ascending ? 1 : 0), 0);
    }
    fx.close();
    expect_sound(fx);

    const Bytes& file = fx.os.files[IndexFixture::kName];
    const std::size_t size = fx.header().node_size();
    std::size_t nodes = 0;
    for (std::size_t at = size; at + size <= file.size(); at += size) {
      ScratchNode n = fx.node_at(static_cast<std::uint32_t>(at));
      const std::size_t used = n.b.header.bytes_used;
      const std::size_t body = size - kNodeHeaderSize;
      ASSERT_LE(used, body);
      const std::uint8_t* p = file.data() + at + kNodeHeaderSize;
      const std::size_t slot = n.b.header.leaf_flag == 1 ? fx.header().leaf_byte_limit() : body;
      for (std::size_t i = used; i < body; ++i) {
        if (i >= slot && i < slot + static_cast<std::size_t>(c.key_length)) continue;
        ASSERT_EQ(p[i], 0) << "node at " << at << ", body byte " << i;
      }
      nodes += 1;
    }
    EXPECT_GT(nodes, 20u);
  }
}

// When the entry at six sevenths ends beyond the limit but the middle split fits both halves,
// the middle split is used: ten full keys, then twelve sharing 31 bytes with the last of them;
// a 23rd key before all.
TEST(AddKeyTest, SixSeventhsFallsBackToTheMiddle) {
  IndexFixture fx(3, 4);
  fx.create(32, 4, 0);
  ASSERT_EQ(fx.header().leaf_byte_limit(), 448);
  for (std::uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(fx.add(filled(32, static_cast<std::uint8_t>('C' + i), 'x'), 1u + i, 1), 0);
  }
  for (std::uint8_t i = 0; i < 12; ++i) {
    Bytes k = filled(32, 'C' + 9, 'x');
    k[31] = static_cast<std::uint8_t>('y' + i);
    ASSERT_EQ(fx.add(k, 20u + i, 1), 0);
  }
  ASSERT_EQ(fx.add(filled(32, 'A', 'x'), 50, 1), 0);  // 23 entries: 6n/7 = 19, n/2 = 11
  fx.close();
  const std::uint32_t root = fx.header().root_node();
  ScratchNode r = fx.node_at(root);
  EXPECT_EQ(fx.node_at(child_pointer(fx.e, r.b, 1)).b.header.key_count, 11);
  EXPECT_EQ(fx.node_at(child_pointer(fx.e, r.b, 2)).b.header.key_count, 12);
  expect_sound(fx);
}

// Key type 12, key length 32, 128-byte nodes: branch entries of keys without spaces or shared
// bytes take 38 bytes, and three fill the 114-byte body. The fourth is stored before the split
// and reaches 38 bytes past the body. With the root in the last buffer those bytes lie at the very
// end of the image block (the address sanitizer catches any byte beyond it).
TEST(AddKeyTest, BranchEntryPastAFullBodyStaysInTheImage) {
  IndexFixture fx(3, 1);
  fx.create(32, 12, 0);
  ASSERT_EQ(fx.header().branch_byte_limit(), 114);
  std::vector<Entry> expected;
  const auto add = [&](std::uint8_t i) {
    const Bytes k = filled(32, static_cast<std::uint8_t>('A' + i), 'x');
    ASSERT_EQ(fx.add(k, 1u + i), 0);
    expected.push_back({k, 1u + i});
  };
  for (std::uint8_t i = 0; i < 4; ++i) add(i);
  // The root now holds three full entries. Bring it into the last buffer: after a close and a
  // re-open the pool holds nothing, and the buffer with the oldest stamp is taken first.
  fx.close();
  fx.reopen();
  const std::int16_t last = static_cast<std::int16_t>(fx.pool.buffer_count - 1);
  for (std::int16_t i = 0; i < fx.pool.buffer_count; ++i) {
    fx.pool.buffers[i].use_stamp = static_cast<std::uint16_t>(i == last ? 1 : 2 + i);
  }
  fx.pool.use_counter = 10;  // above every stamp, as the pool keeps it
  rebuild_pool_links(fx.pool);
  NodeBuffer* root = get_node(fx.pool, fx.header().root_node(), fx.block()).node;
  ASSERT_EQ(root, &fx.pool.buffers[last]);
  ASSERT_EQ(root->header.bytes_used, 114);
  add(4);  // ascending: the rightmost leaf splits, no neighbour, the root takes the 4th entry
  for (std::uint8_t i = 5; i < 10; ++i) add(i);
  fx.close();
  expect_sound(fx, &expected);
}

// A variable-length data file keeps its free-space index nodes in areas behind 0xFBFB marks; the
// nodes follow one another from byte node_size on.
TEST(AddKeyTest, FreeSpaceIndexNodesHaveRecordMarks) {
  IndexFixture fx(3, 1);
  FileHeader h = member_geometry(128, kSpaceKeyLength, 0, 1);
  h.set_file_type(kFileTypeVariable);
  h.set_file_mode(kModeVariable);
  h.set_node_size(128);
  h.set_record_length(20);
  h.set_logical_end(127);
  h.set_physical_end(127);
  Bytes file(128, 0);
  std::memcpy(file.data(), h.bytes.data(), kFileHeaderSize);
  fx.os.files["V.DAT"] = file;
  ASSERT_EQ(open_file(fx.e, 1, "V.DAT", 0), 0);

  std::mt19937 random(7);
  std::vector<Entry> expected;
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::uint8_t key[kSpaceKeyLength];
    const auto length = static_cast<std::uint16_t>(random() % 50);
    const std::uint32_t position = 1000 + 10 * i;
    build_space_key(key, length, 0);
    ASSERT_EQ(add_key(fx.pool, 1, key, position, 0), 0);
    build_space_key(key, length, position);
    expected.push_back({Bytes(key, key + kSpaceKeyLength), position});
  }
  std::sort(expected.begin(), expected.end(), forward_order);
  ASSERT_EQ(close_file(fx.e, 1), 0);

  const Bytes& out = fx.os.files["V.DAT"];
  const FileHeader after = [&] {
    FileHeader x;
    std::memcpy(x.bytes.data(), out.data(), kFileHeaderSize);
    return x;
  }();
  const std::uint32_t end = after.logical_end() + 1;
  ASSERT_EQ((end - 128) % 134, 0u) << "whole areas of mark and node";
  ASSERT_GT(end, 128u + 134u * 10u);
  for (std::uint32_t at = 128; at < end; at += 134) {
    const RecordMark m = decode_record_mark(out.data() + at);
    EXPECT_EQ(m.mark, kMarkNode) << "at " << at;
    EXPECT_EQ(m.area_length, 128);
    EXPECT_EQ(m.used_length, 128);
  }
  EXPECT_EQ((after.root_node() - 134) % 134, 0u);
  std::vector<Entry> seen;
  const TreeWalk w = walk_file_image(fx.e, out, 0, [&](const std::uint8_t* k, std::uint32_t p) {
    seen.push_back({Bytes(k, k + kSpaceKeyLength), p});
  });
  EXPECT_TRUE(w.sound()) << w.report();
  EXPECT_EQ(seen, expected);
}

// A write-back that fails when a dirty buffer is to be reused: ADDKEY returns the write's error,
// and no dirty buffer has been given up (each still holds its node, still dirty). Each trial loads
// a different number of keys first, then fails the next write.
TEST(AddKeyTest, FailedWriteBackLeavesTheBufferDirty) {
  for (std::uint32_t trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    IndexFixture fx(3, 1);
    fx.create(10, 0, 0);
    std::mt19937 random(trial);
    std::uint32_t position = 1;
    for (std::uint32_t i = 0; i < 1 + 23 * trial; ++i) {
      ASSERT_EQ(fx.add(numbered(10, static_cast<std::uint32_t>(random())), position++), 0);
    }
    struct Held {
      std::int16_t file;
      std::uint32_t position;
    };
    std::vector<Held> dirty;
    Status rc = 0;
    // The header write of mark_updated is behind us: every write from here is a write-back.
    while (rc == 0 && position < 2000) {
      dirty.clear();
      for (int b = 0; b < fx.pool.buffer_count; ++b) {
        const NodeBuffer& nb = fx.pool.buffers[b];
        if (nb.dirty == 'y') dirty.push_back({nb.node_file, nb.node_position});
      }
      fx.os.fail_write_at = fx.os.write_calls + 1;
      rc = fx.add(numbered(10, static_cast<std::uint32_t>(random())), position++);
    }
    ASSERT_EQ(rc, WRITE_FAILED_ERR);
    EXPECT_EQ(fx.e.errors.engine_error, WRITE_FAILED_ERR);
    ASSERT_FALSE(dirty.empty());
    for (const Held& h : dirty) {
      const bool still = std::any_of(
          fx.pool.buffers, fx.pool.buffers + fx.pool.buffer_count, [&](const NodeBuffer& nb) {
            return nb.dirty == 'y' && nb.node_file == h.file && nb.node_position == h.position;
          });
      EXPECT_TRUE(still) << "node " << h.position << " was given up unwritten";
    }
  }
}

TEST(AddKeyTest, FailedNodeReadIsReturned) {
  IndexFixture fx(3, 1);
  fx.create(10, 0, 0);
  for (std::uint32_t i = 1; i <= 200; ++i) ASSERT_EQ(fx.add(numbered(10, i), i), 0);
  fx.close();
  fx.reopen();
  fx.os.short_read_at = fx.os.read_calls + 1;
  fx.os.short_read_bytes = 10;
  EXPECT_EQ(fx.add(numbered(10, 1000), 1000), READ_FAILED_ERR);
  EXPECT_EQ(fx.e.errors.engine_error, READ_FAILED_ERR);
  EXPECT_EQ(fx.header().active_count(), 200);
}

}  // namespace
}  // namespace qv::test
