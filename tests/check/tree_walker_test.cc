// Tests of the tree walker: sound trees give no finding and every entry in order with the tree's
// statistics; each kind of damage, poked into the bytes of a sound file, gives its finding and
// never a crash, a hang or a fatal stop; random damage never gets past it unnoticed in a way that
// breaks the order it promises.
#include "tools/check/tree_walker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "btree/node_layout.h"
#include "files/coding.h"
#include "keys/compare.h"
#include "platform/posix_platform.h"
#include "platform/read_cache_platform.h"
#include "tests/btree/btree_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

constexpr std::uint32_t kKeys = 300;

// A sound index file in memory, and ways to find its nodes and poke at them.
class WalkerTest : public ::testing::Test {
 protected:
  // key type, key length, duplicate flag, in 128-byte nodes.
  void build(std::uint8_t key_type, std::int16_t key_length, std::uint8_t duplicate_flag) {
    fx().create(key_length, key_type, duplicate_flag);
    std::mt19937 random(5);
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      Bytes k(static_cast<std::size_t>(key_length), ' ');
      store_u32_be(k.data(), static_cast<std::uint32_t>(random()) | 0x01000000u);
      ASSERT_EQ(fx().add(k, 1000 + i), 0);
    }
    fx().close();
    image = fx().os.files[IndexFixture::kName];
    member = fx().header();
  }

  FileHeader header_of(const Bytes& file) {
    FileHeader h;
    std::memcpy(h.bytes.data(), file.data(), kFileHeaderSize);
    return h;
  }
  ScratchNode node(std::uint32_t position) {
    const NodeHeader h = decode_node_header(image.data() + position);
    ScratchNode n(member, h.leaf_flag == 1);
    std::memcpy(n.image.data(), image.data() + position, 128);
    n.b.header = h;
    return n;
  }
  std::uint32_t root() { return header_of(image).root_node(); }
  std::uint32_t first_child(std::uint32_t branch) {
    ScratchNode n = node(branch);
    return child_pointer(fx().e, n.b, 1);
  }
  // The nodes of the leaf level, left to right.
  std::vector<std::uint32_t> leaves() {
    std::uint32_t p = root();
    while (node(p).b.header.leaf_flag == 0) p = first_child(p);
    std::vector<std::uint32_t> out;
    for (; p != 0; p = node(p).b.header.right_link) out.push_back(p);
    return out;
  }
  void poke16(std::uint32_t at, std::uint16_t v) { store_u16_le(image.data() + at, v); }
  void poke32(std::uint32_t at, std::uint32_t v) { store_u32_le(image.data() + at, v); }

  TreeWalk walk(std::vector<Entry>* entries = nullptr) {
    const std::size_t kl = static_cast<std::size_t>(member.key_length());
    return walk_file_image(fx().e, image, 0, [&](const std::uint8_t* k, std::uint32_t p) {
      if (entries != nullptr) entries->push_back({Bytes(k, k + kl), p});
    });
  }

  // A fresh engine and file, for tests that build more than one tree.
  void reset() { fixture = std::make_unique<IndexFixture>(3, 1); }

  std::unique_ptr<IndexFixture> fixture = std::make_unique<IndexFixture>(3, 1);
  IndexFixture& fx() { return *fixture; }
  Bytes image;
  FileHeader member;
};

TEST_F(WalkerTest, SoundTreeGivesEveryEntryInOrderAndItsStatistics) {
  for (std::uint8_t type : {0, 12, 1}) {
    for (std::uint8_t dup : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "key type " << int{type} << " duplicates " << int{dup});
      reset();
      build(type, 12, dup);
      std::vector<Entry> seen;
      const TreeWalk w = walk(&seen);
      EXPECT_TRUE(w.sound()) << w.report();
      EXPECT_TRUE(w.complete);
      EXPECT_EQ(w.report(), "");
      ASSERT_EQ(seen.size(), kKeys);
      for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GT(compare_keys(key_rule_of(fx().block().header), seen[i].key.data(), seen[i - 1].key.data()),
                  0);
      }
      const TreeStats& s = w.stats;
      EXPECT_EQ(s.entries, kKeys);
      EXPECT_GE(s.levels, 3);
      EXPECT_EQ(s.level_nodes[0], 1u);
      std::uint32_t nodes = 0;
      for (int l = 0; l < s.levels; ++l) nodes += s.level_nodes[l];
      EXPECT_EQ(nodes, s.nodes);
      EXPECT_EQ(s.leaf_nodes, s.level_nodes[s.levels - 1]);
      EXPECT_EQ(s.leaf_nodes, leaves().size());
      std::uint32_t histogram = 0;
      for (std::uint32_t h : s.leaf_fill_histogram) histogram += h;
      EXPECT_EQ(histogram, s.leaf_nodes);
      EXPECT_LE(s.leaf_fill_min, s.leaf_fill_avg);
      EXPECT_LE(s.leaf_fill_avg, s.leaf_fill_max);
      EXPECT_GT(s.leaf_fill_min, 0.25) << "random keys split in the middle";
      EXPECT_LE(s.leaf_fill_max, 1.0);
      // Every leaf of a node file is counted once: the node area holds exactly the walked nodes.
      EXPECT_EQ((image.size() - 128) / 128, s.nodes);
    }
  }
}

TEST_F(WalkerTest, EmptyIndexIsSound) {
  fx().create(8, 0, 0);
  fx().close();
  const TreeWalk w = fx().walk();
  EXPECT_TRUE(w.sound()) << w.report();
  EXPECT_TRUE(w.complete);
  EXPECT_EQ(w.stats.entries, 0u);
  EXPECT_EQ(w.stats.levels, 0);
}

TEST_F(WalkerTest, WalksRealAndPlatformFilesByName) {
  build(4, 10, 0);
  std::vector<Entry> in_memory;
  ASSERT_TRUE(walk(&in_memory).sound());

  std::vector<Entry> through_fake;
  const TreeWalk fake = walk_file(fx().e, fx().os, IndexFixture::kName, 0,
                                  [&](const std::uint8_t* k, std::uint32_t p) {
                                    through_fake.push_back({Bytes(k, k + 10), p});
                                  });
  EXPECT_TRUE(fake.sound()) << fake.report();
  EXPECT_EQ(through_fake, in_memory);
  EXPECT_EQ(fx().os.open_handles(), 0) << "the file is closed again";

  // The same bytes in a real file, in the test's own temporary directory (a short name: the
  // engine takes names of at most 31 characters, so the walk runs from inside the directory).
  test::TempDir dir;
  dir.write("WALK.IDX", image);
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  PosixPlatform posix;
  ReadCachePlatform files(posix, ReadCachePlatform::Sizes{});  // as qvault-check reads
  std::vector<Entry> from_disk;
  const TreeWalk real =
      walk_file(fx().e, files, "WALK.IDX", 0, [&](const std::uint8_t* k, std::uint32_t p) {
        from_disk.push_back({Bytes(k, k + 10), p});
      });
  ASSERT_EQ(chdir(here), 0);
  std::free(here);
  EXPECT_TRUE(real.sound()) << real.report();
  EXPECT_EQ(from_disk, in_memory);

  EXPECT_TRUE(walk_file(fx().e, fx().os, "MISSING.IDX", 0).has(TreeFault::kReadFailed));
  EXPECT_TRUE(walk_file(fx().e, fx().os, IndexFixture::kName, 3).has(TreeFault::kReadFailed))
      << "no member 3";
}

// One kind of damage each, poked into a sound tree of uncompressed keys (key type 0, length 8).
TEST_F(WalkerTest, EachDamageGivesItsFinding) {
  build(0, 8, 0);
  const Bytes sound = image;
  const std::vector<std::uint32_t> leaf = leaves();
  ASSERT_GE(leaf.size(), 4u);
  const std::uint32_t r = root();
  const std::uint32_t l1 = leaf[1];
  const std::uint32_t last = leaf.back();
  struct Case {
    const char* name;
    std::function<void()> damage;
    TreeFault fault;
    bool complete;
  };
  const Case cases[] = {
      {"root beyond the end", [&] { poke32(40, 0x100000); }, TreeFault::kNodePosition, false},
      {"root off a node boundary", [&] { poke32(40, r + 1); }, TreeFault::kNodePosition, false},
      {"root in the header area", [&] { poke32(40, 64); }, TreeFault::kNodePosition, false},
      {"leaf linked back to the first", [&] { poke32(leaf[2], leaf[0]); }, TreeFault::kCycle,
       false},
      {"leaf linked to itself", [&] { poke32(l1, l1); }, TreeFault::kCycle, false},
      {"child pointer to the root", [&] { poke32(r + 14, r); }, TreeFault::kTooDeep, false},
      {"huge key count", [&] { poke16(l1 + 8, 0x7FFF); }, TreeFault::kKeyCount, false},
      {"negative key count", [&] { poke16(l1 + 8, 0xFFFF); }, TreeFault::kKeyCount, false},
      {"bytes used past the body", [&] { poke16(l1 + 10, 0xFFFF); }, TreeFault::kBytesUsed, false},
      {"bytes used not the entries", [&] { poke16(l1 + 10, 13); }, TreeFault::kBytesUsed, true},
      {"leaf flag 7", [&] { image[l1 + 12] = 7; }, TreeFault::kLeafFlag, false},
      {"other member", [&] { image[l1 + 13] = 5; }, TreeFault::kNodeMember, true},
      {"a branch among leaves", [&] { image[l1 + 12] = 0; }, TreeFault::kDepth, false},
      {"keys swapped",
       [&] {
         std::swap_ranges(image.begin() + l1 + 18, image.begin() + l1 + 26,
                          image.begin() + l1 + 30);
       },
       TreeFault::kKeyOrder, true},
      {"leaf high key raised", [&] { image[l1 + 14 + member.leaf_byte_limit() + 7] ^= 1; },
       TreeFault::kBranchKey, true},
      {"last leaf high key not all 0xFF",
       [&] { image[last + 14 + member.leaf_byte_limit()] = 0xFE; }, TreeFault::kRightmostHighKey,
       true},
      {"left link wrong", [&] { poke32(l1 + 4, leaf[2]); }, TreeFault::kLeftLink, true},
      {"active count off by one", [&] { poke32(20, kKeys + 1); }, TreeFault::kActiveCount, true},
      {"empty root", [&] { poke16(r + 8, 0); }, TreeFault::kKeyCount, false},
      {"root with a right link", [&] { poke32(r, l1); }, TreeFault::kRightLink, false},
      {"leaf geometry changed", [&] { poke16(50, member.leaf_byte_limit() - 1); },
       TreeFault::kHeader, false},
      {"key type without a rule", [&] { image[17] = 5; }, TreeFault::kHeader, false},
      {"key length 40", [&] { poke16(58, 40); }, TreeFault::kHeader, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image = sound;
    c.damage();
    const TreeWalk w = walk();
    EXPECT_TRUE(w.has(c.fault)) << w.report();
    EXPECT_EQ(w.complete, c.complete) << w.report();
  }
}

// Two child pointers of a branch node swapped (entries 2 and 3): the level below, reached by
// right links, no longer matches the entries above, although every key still does.
TEST_F(WalkerTest, ChildPointersOutOfStepWithTheLevelBelow) {
  build(0, 8, 0);
  const std::uint32_t r = root();
  ASSERT_GE(node(r).b.header.key_count, 3);
  const std::uint32_t second = r + 14 + 12;
  const std::uint32_t third = r + 14 + 24;
  const std::uint32_t a = load_u32_le(image.data() + second);
  poke32(second, load_u32_le(image.data() + third));
  poke32(third, a);
  const TreeWalk w = walk();
  EXPECT_TRUE(w.has(TreeFault::kChildLink)) << w.report();
  EXPECT_EQ(w.finding_count, 2u) << w.report();
  EXPECT_TRUE(w.complete);
}

// In a variable-length data file nodes need not lie on node boundaries, so a chain of links can
// name more nodes than the file can hold without ever repeating one: empty leaves 14 bytes apart.
TEST_F(WalkerTest, ChainLongerThanTheFileCanHold) {
  FileHeader h = member_geometry(128, 6, 0, 1);
  h.set_file_type(kFileTypeVariable);
  h.set_node_size(128);
  const std::uint32_t size = 128 + 134 * 10;
  h.set_logical_end(size - 1);
  h.set_root_node(134);
  Bytes file(size, 0);
  std::memcpy(file.data(), h.bytes.data(), kFileHeaderSize);
  for (std::uint32_t p = 134; p + 128 <= size; p += 14) {
    NodeHeader n;
    n.right_link = p + 14 + 128 <= size ? p + 14 : 0;
    n.leaf_flag = 1;
    encode_node_header(n, file.data() + p);
  }
  const TreeWalk w = walk_file_image(fx().e, file, 0);
  EXPECT_TRUE(w.has(TreeFault::kCycle)) << w.report();
  EXPECT_FALSE(w.complete);
}

// Compressed entries: counts beyond the key are found before anything decodes them (decoding
// would stop the program), and so is a lead count in a node's first entry.
TEST_F(WalkerTest, CompressedCountsAreCheckedBeforeDecoding) {
  build(12, 10, 1);
  const Bytes sound = image;
  const std::uint32_t l1 = leaves()[1];
  struct Case {
    const char* name;
    std::uint32_t offset;  // body offset of the byte to set
    std::uint8_t value;
  };
  // Format 0 entries: L, T, middle, 4-byte suffix. The first entry's L is body byte 0; each case
  // is found at entry 1, before any entry behind it is misread.
  const Case cases[] = {
      {"lead count 200", 0, 200},
      {"pad count 200", 1, 200},
      {"lead in the first entry", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image = sound;
    image[l1 + 14 + c.offset] = c.value;
    const TreeWalk w = walk();
    ASSERT_EQ(w.finding_count, 1u) << w.report();
    EXPECT_EQ(w.findings[0].fault, TreeFault::kEntryCounts);
    EXPECT_EQ(w.findings[0].entry, 1);
    EXPECT_EQ(w.findings[0].node, l1);
    EXPECT_FALSE(w.complete);
  }
}

TEST_F(WalkerTest, ReaderFailureIsAFinding) {
  build(0, 8, 0);
  const TreeLayout layout = tree_layout(header_of(image), image.size());
  int reads = 0;
  const TreeWalk w = walk_tree(fx().e, member, layout, [&](std::uint32_t p, std::uint8_t* out) {
    if (++reads == 3) return false;
    std::memcpy(out, image.data() + p, 128);
    return true;
  });
  EXPECT_TRUE(w.has(TreeFault::kReadFailed)) << w.report();
  EXPECT_FALSE(w.complete);
}

// A file that changes while it is walked (the checker may look at files in use): a branch node
// that reads as a leaf the second time is never asked for child pointers (fatal in a leaf of an
// index with duplicates), and the mismatch is a finding.
TEST_F(WalkerTest, NodeThatChangesUnderTheWalk) {
  build(0, 8, 1);
  const TreeLayout layout = tree_layout(header_of(image), image.size());
  const std::uint32_t r = root();
  int root_reads = 0;
  const TreeWalk w = walk_tree(fx().e, member, layout, [&](std::uint32_t p, std::uint8_t* out) {
    std::memcpy(out, image.data() + p, 128);
    if (p == r && ++root_reads == 2) out[12] = 1;
    return true;
  });
  EXPECT_GE(root_reads, 2);
  EXPECT_TRUE(w.has(TreeFault::kChildLink)) << w.report();
}

// Findings beyond the stored ones are counted: every leaf claims another member.
TEST_F(WalkerTest, FindingsAreCappedButCounted) {
  build(0, 8, 0);
  const std::vector<std::uint32_t> leaf = leaves();
  for (std::uint32_t p : leaf) image[p + 13] = 9;
  for (std::uint32_t p : leaf) poke32(p + 4, 8);  // and a wrong left link each
  const TreeWalk w = walk();
  ASSERT_GT(2 * leaf.size(), kMaxStoredFindings);
  EXPECT_EQ(w.findings.size(), kMaxStoredFindings);
  EXPECT_EQ(w.finding_count, 2 * leaf.size());
  EXPECT_NE(w.report().find(" more findings\n"), std::string::npos);
}

// Random damage anywhere in the nodes: the walk ends, and when it finds nothing the entries it
// gave are strictly ascending and as many as the header counts.
TEST_F(WalkerTest, RandomDamageNeverGetsPastTheChecks) {
  for (std::uint8_t type : {0, 12}) {
    reset();
    build(type, 10, type == 12 ? 1 : 0);
    const Bytes sound = image;
    std::mt19937 random(99);
    int sound_after = 0;
    for (int round = 0; round < 3000; ++round) {
      image = sound;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = 128 + random() % (image.size() - 128);
        image[at] = static_cast<std::uint8_t>(random());
      }
      std::vector<Entry> seen;
      const TreeWalk w = walk(&seen);
      if (!w.sound()) continue;
      ++sound_after;
      SCOPED_TRACE(testing::Message() << "key type " << int{type} << " round " << round);
      ASSERT_EQ(seen.size(), kKeys);
      for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GT(compare_keys(key_rule_of(fx().block().header), seen[i].key.data(), seen[i - 1].key.data()),
                  0);
      }
    }
    // Bytes behind the entries mean nothing, so some damage leaves the tree sound.
    EXPECT_GT(sound_after, 0);
  }
}

}  // namespace
}  // namespace qv::test
