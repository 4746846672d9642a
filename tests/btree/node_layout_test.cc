// Tests of the entry layout: storing and decoding entries of every format, with leading-byte and
// trailing-pad compression, byte for byte where the layout is fixed.
#include "btree/node_layout.h"

#include <gtest/gtest.h>

#include "tests/btree/btree_fixture.h"

namespace qv::test {
namespace {

class NodeLayoutTest : public ::testing::Test {
 protected:
  // Stores `key` at a place set by hand.
  void store(NodeBuffer& b, const Bytes& key, std::uint32_t pointer, std::int16_t prior,
             std::int16_t search) {
    NodePlace at;
    at.prior_compare = prior;
    at.compare = search;
    store_entry(e, b, at, key.data(), pointer);
  }
  Bytes key_of(NodeBuffer& b, std::int16_t n) {
    const std::uint8_t* k = entry_key(e, b, n);
    return Bytes(k, k + b.key_length);
  }

  FakePlatform os;
  Engine e{os};
};

// The compression example: key type 12, key length 10, no duplicates.
TEST_F(NodeLayoutTest, CompressesAgainstBothNeighboursByteForByte) {
  ScratchNode n(member_geometry(128, 10, 12, 0), true);
  NodeBuffer& b = n.b;

  store(b, padded("MNO", 10), 0x11, 0, 0);
  EXPECT_EQ(n.used_body(), bytes_of({0x11, 0, 0, 0, 0, 7, 'M', 'N', 'O'}));

  entry_key(e, b, 1);
  b.header.key_count = 1;
  store(b, padded("MNP", 10), 0x22, 3, 0);
  EXPECT_EQ(n.used_body(), bytes_of({0x11, 0, 0, 0, 0, 7, 'M', 'N', 'O',  //
                                     0x22, 0, 0, 0, 2, 7, 'P'}));
  b.header.key_count = 2;
  EXPECT_EQ(key_of(b, 2), padded("MNP", 10));

  // Between the two: shares 3 bytes with M N O, 2 with M N P, whose lead count is already 2.
  entry_key(e, b, 2);
  store(b, padded("MNOA", 10), 0x33, 4, -3);
  b.header.key_count = 3;
  EXPECT_EQ(n.used_body(), bytes_of({0x11, 0, 0, 0, 0, 7, 'M', 'N', 'O',  //
                                     0x33, 0, 0, 0, 3, 6, 'A',            //
                                     0x22, 0, 0, 0, 2, 7, 'P'}));
  EXPECT_EQ(b.cursor_index, 3) << "the cursor stays on the successor";
  EXPECT_EQ(b.cursor_offset, 16);

  clear_cursor(b);
  EXPECT_EQ(key_of(b, 1), padded("MNO", 10));
  EXPECT_EQ(key_of(b, 2), padded("MNOA", 10));
  EXPECT_EQ(key_of(b, 3), padded("MNP", 10));
  EXPECT_EQ(entry_pointer(e, b, 2), 0x33u);
  EXPECT_EQ(child_pointer(e, b, 3), 0x22u);
}

// A new first entry takes the old first entry's place: the old one now shares a prefix with it
// and loses that many bytes, in every format.
TEST_F(NodeLayoutTest, InsertBeforeFirstEntryRecompressesTheOldFirst) {
  struct Case {
    std::uint8_t duplicate_flag;
    bool leaf;
    Bytes expected;
  };
  const Case cases[] = {
      // Format 1: pointer, L, middle.
      {0, true, bytes_of({7, 0, 0, 0, 0, 'A', 'B', 'C', 'A', 'A', 'A', 'A',  //
                          9, 0, 0, 0, 3, 'D', 'E', 'F', 'G'})},
      // Format 0: L, middle of 4 bytes, 4-byte suffix.
      {1, true, bytes_of({0, 'A', 'B', 'C', 'A', 0, 0, 0, 7,  //
                          3, 'D', 0, 0, 0, 9})},
      // Format 3: pointer, L, middle, suffix.
      {1, false, bytes_of({7, 0, 0, 0, 0, 'A', 'B', 'C', 'A', 0, 0, 0, 7,  //
                           9, 0, 0, 0, 3, 'D', 0, 0, 0, 9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "duplicates " << int{c.duplicate_flag} << " leaf " << c.leaf);
    const std::int16_t kl = c.duplicate_flag == 1 ? 8 : 7;
    ScratchNode n(member_geometry(128, kl, 4, c.duplicate_flag), c.leaf);
    NodeBuffer& b = n.b;
    Bytes old_key = c.duplicate_flag == 1 ? bytes_of({'A', 'B', 'C', 'D', 0, 0, 0, 9})
                                          : bytes_of({'A', 'B', 'C', 'D', 'E', 'F', 'G'});
    Bytes new_key = c.duplicate_flag == 1 ? bytes_of({'A', 'B', 'C', 'A', 0, 0, 0, 7})
                                          : bytes_of({'A', 'B', 'C', 'A', 'A', 'A', 'A'});
    store(b, old_key, 9, 0, 0);
    b.header.key_count = 1;
    entry_key(e, b, 1);
    store(b, new_key, 7, 0, -4);
    b.header.key_count = 2;
    EXPECT_EQ(n.used_body(), c.expected);
    clear_cursor(b);
    EXPECT_EQ(key_of(b, 1), new_key);
    EXPECT_EQ(key_of(b, 2), old_key);
    EXPECT_EQ(entry_pointer(e, b, 1), 7u);
    EXPECT_EQ(entry_pointer(e, b, 2), 9u);
  }
}

TEST_F(NodeLayoutTest, KeyOfSpacesOnlyStoresNoMiddle) {
  ScratchNode n(member_geometry(128, 10, 12, 0), true);
  store(n.b, padded("", 10), 5, 0, 0);
  EXPECT_EQ(n.used_body(), bytes_of({5, 0, 0, 0, 0, 10}));
  n.b.header.key_count = 1;
  EXPECT_EQ(key_of(n.b, 1), padded("", 10));
}

// The record position at the end of a key with duplicates is never padding, even as 0x20 bytes.
TEST_F(NodeLayoutTest, RecordPositionIsNeverCountedAsPad) {
  ScratchNode n(member_geometry(128, 8, 8, 1), true);
  const Bytes key = bytes_of({'X', ' ', ' ', ' ', 0x20, 0x20, 0x20, 0x20});
  store(n.b, key, 0, 0, 0);
  EXPECT_EQ(n.used_body(), bytes_of({3, 'X', 0x20, 0x20, 0x20, 0x20}));
  n.b.header.key_count = 1;
  EXPECT_EQ(key_of(n.b, 1), key);
  EXPECT_EQ(entry_pointer(e, n.b, 1), 0x20202020u);
}

TEST_F(NodeLayoutTest, UncompressedEntriesAreReachedDirectly) {
  // Format 0 (leaf with duplicates): keys alone, the position is the key's big-endian tail.
  ScratchNode leaf(member_geometry(128, 6, 0, 1), true);
  store(leaf.b, bytes_of({'a', 'b', 0, 0, 1, 2}), 999, 0, 0);
  EXPECT_EQ(leaf.used_body(), bytes_of({'a', 'b', 0, 0, 1, 2})) << "no pointer is stored";
  leaf.b.header.key_count = 1;
  EXPECT_EQ(entry_pointer(e, leaf.b, 1), 258u);

  // Format 1: entry n begins at (n - 1) * (key_length + 4), its key 4 bytes later.
  ScratchNode node(member_geometry(128, 6, 0, 0), false);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    if (i > 1) entry_key(e, node.b, static_cast<std::int16_t>(i - 1));
    store(node.b, Bytes(6, static_cast<std::uint8_t>('0' + i)), i * 100, 0, 0);
    node.b.header.key_count = static_cast<std::int16_t>(i);
  }
  EXPECT_EQ(node.b.header.bytes_used, 30);
  EXPECT_EQ(entry_key(e, node.b, 3), node.b.body + 24);
  EXPECT_EQ(node.b.cursor_offset, 20);
  EXPECT_EQ(child_pointer(e, node.b, 2), 200u);
  EXPECT_EQ(key_of(node.b, 2), Bytes(6, '2'));
}

TEST_F(NodeLayoutTest, HighKeySlotLiesAtTheLeafByteLimit) {
  for (std::uint8_t type : {0, 4, 8, 12}) {
    for (std::uint8_t dup : {0, 1}) {
      const FileHeader m = member_geometry(512, 12, type, dup);
      ScratchNode n(m, true);
      EXPECT_EQ(high_key_slot(n.b) - n.b.body, m.leaf_byte_limit())
          << "key type " << int{type} << " duplicates " << int{dup};
      EXPECT_LE(m.leaf_byte_limit() + 12, 512 - kNodeHeaderSize);
    }
  }
}

// Decoding forwards from the cursor reads only the entries behind it.
TEST_F(NodeLayoutTest, DecodingContinuesFromTheCursor) {
  ScratchNode n(member_geometry(128, 6, 4, 0), true);
  NodeBuffer& b = n.b;
  const char* keys[] = {"AAAAAA", "AAAAAB", "AAAABB", "AAABBB"};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) entry_key(e, b, static_cast<std::int16_t>(i));
    store(b, padded(keys[i], 6), 0, static_cast<std::int16_t>(i == 0 ? 0 : 7 - i), 0);
    b.header.key_count = static_cast<std::int16_t>(i + 1);
  }
  EXPECT_EQ(key_of(b, 2), padded("AAAAAB", 6));
  // Spoil entry 1: it is not read again on the way to entry 4.
  b.body[5] = 'Z';
  EXPECT_EQ(key_of(b, 4), padded("AAABBB", 6));
  // Going back starts from the first entry, spoilt now.
  EXPECT_EQ(key_of(b, 2), padded("ZAAAAB", 6));
}

TEST_F(NodeLayoutTest, ShiftsMoveTheTailUpToBytesUsed) {
  ScratchNode n(member_geometry(128, 6, 0, 0), true);
  NodeBuffer& b = n.b;
  for (int i = 0; i < 10; ++i) b.body[i] = static_cast<std::uint8_t>(i);
  b.header.bytes_used = 8;
  shift_tail_right(3, b, 5);
  EXPECT_EQ(Bytes(b.body, b.body + 11), bytes_of({0, 1, 2, 3, 4, 5, 6, 7, 5, 6, 7}));
  b.header.bytes_used = 11;
  shift_tail_left(3, b, 8);
  EXPECT_EQ(Bytes(b.body, b.body + 8), bytes_of({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(b.header.bytes_used, 11) << "the shifts leave bytes_used alone";
}

TEST_F(NodeLayoutTest, InconsistenciesStopTheProgram) {
  ScratchNode compressed(member_geometry(128, 6, 12, 0), true);
  NodeBuffer& c = compressed.b;
  store(c, padded("AB", 6), 0, 0, 0);
  c.header.key_count = 1;

  EXPECT_EQ(fatal_output(os, [&] { expand_entry(e, c, 3); }), fatal_message(232));
  EXPECT_EQ(fatal_output(os, [&] { expand_entry(e, c, 0); }), fatal_message(232));

  clear_cursor(c);
  c.body[4] = 3;  // L 3 with T 4: 7 of 6 compressible bytes
  EXPECT_EQ(fatal_output(os, [&] { expand_entry(e, c, 1); }), fatal_message(233));

  EXPECT_EQ(fatal_output(os, [&] { store(c, padded("AC", 6), 0, 0, 1); }), fatal_message(235));
  EXPECT_EQ(fatal_output(os, [&] { store(c, padded("AC", 6), 0, -1, 0); }), fatal_message(235));

  // A successor that claims more shared bytes than the new entry even occupies.
  ScratchNode lead(member_geometry(128, 32, 4, 0), true);
  store(lead.b, Bytes(32, 'B'), 0, 0, 0);
  lead.b.header.key_count = 1;
  entry_key(e, lead.b, 1);
  EXPECT_EQ(fatal_output(os, [&] { store(lead.b, Bytes(32, 'B'), 0, 33, -33); }),
            fatal_message(236));

  ScratchNode format0(member_geometry(128, 8, 0, 1), true);
  EXPECT_EQ(fatal_output(os, [&] { child_pointer(e, format0.b, 1); }), fatal_message(209));
}

}  // namespace
}  // namespace qv::test
