// Batch area layout, the batch sort and batch insertion: capacities and slot layout, the sorted
// slot orders of small batches (which decide which duplicate survives), long batches that would
// recurse deeply, and batches inserted into real indexes in memory (duplicate reports, progress
// and batch marks, the split hint, ADDKEY failures), every index proven with the tree walker.
#include "rebuild/batch_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "files/file_open.h"
#include "files/index_create.h"
#include "keys/compare.h"
#include "rebuild/batch_area.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Order = std::vector<std::int16_t>;

TEST(BatchArea, CapacityAndLayout) {
  struct CapacityCase {
    std::int16_t kl, capacity;
  };
  for (const CapacityCase c : {CapacityCase{4, 3275}, CapacityCase{10, 2046}, CapacityCase{32, 861},
                               CapacityCase{1, 4679}}) {
    EXPECT_EQ(batch_capacity(c.kl), c.capacity) << "kl " << c.kl;
  }
  for (std::int16_t kl = 0; kl <= 32; ++kl) {
    const std::int32_t used = std::int32_t{batch_capacity(kl)} * (kl + 6);
    EXPECT_LE(used, kWorkAreaSize - (kl + 6)) << "kl " << kl;
  }

  // Slot s: position at 4s, slot number at 4K + 2s, key at 6K + s * kl.
  std::vector<std::uint8_t> work(kWorkAreaSize, 0);
  BatchArea area(work.data(), 10);
  const std::size_t k = 2046;
  ASSERT_EQ(area.capacity(), 2046);
  const Bytes key = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  area.store(2045, key.data(), 0x11223344u);
  area.store(0, key.data(), 0x00000080u);
  EXPECT_EQ(load_u32_le(work.data() + 4 * 2045), 0x11223344u);
  EXPECT_EQ(load_u16_le(work.data() + 4 * k + 2 * 2045), 2045);
  EXPECT_EQ(Bytes(work.begin() + 6 * k + 2045 * 10, work.begin() + 6 * k + 2046 * 10), key);
  EXPECT_EQ(load_u32_le(work.data()), 0x80u);
  EXPECT_EQ(area.position(2045), 0x11223344u);
  EXPECT_EQ(area.order(2045), 2045);
  EXPECT_EQ(area.key(2045), work.data() + 6 * k + 2045 * 10);
  // The last key ends inside the work area, at least kl + 6 bytes before its end.
  EXPECT_LE(6 * k + 2046 * 10, static_cast<std::size_t>(kWorkAreaSize) - 16);

  area.exchange(0, 2045);
  EXPECT_EQ(area.order(0), 2045);
  EXPECT_EQ(area.order(2045), 0);
  EXPECT_EQ(area.key_at(0), area.key(2045));
}

// A batch of keys over a work area, sorted under an index header the test fills.
class SortFixture {
 public:
  SortFixture(const std::vector<Bytes>& keys, std::uint8_t key_type = 0)
      : work(kWorkAreaSize, 0xA5),
        area(work.data(), static_cast<std::int16_t>(keys.empty() ? 1 : keys[0].size())) {
    index.header.set_key_type(key_type);
    index.header.set_key_length(area.key_length());
    for (std::size_t s = 0; s < keys.size(); ++s) {
      area.store(static_cast<std::int16_t>(s), keys[s].data(), static_cast<std::uint32_t>(s + 1));
    }
    count = static_cast<std::int16_t>(keys.size());
  }

  void sort() { sort_batch(e, area, key_rule_of(index.header), 0, static_cast<std::int16_t>(count - 1)); }
  Order order() const {
    Order o;
    for (std::int16_t x = 0; x < count; ++x) o.push_back(area.order(x));
    return o;
  }
  // Every key at a place is at or below the key at the next place, and the places hold each slot
  // once.
  void expect_sorted() {
    Order o = order();
    for (std::int16_t x = 0; x + 1 < count; ++x) {
      ASSERT_LE(
          compare_keys(key_rule_of(index.header), area.key_at(x), area.key_at(static_cast<std::int16_t>(x + 1))), 0)
          << "places " << x << " and " << x + 1;
    }
    std::sort(o.begin(), o.end());
    for (std::int16_t s = 0; s < count; ++s) ASSERT_EQ(o[static_cast<std::size_t>(s)], s);
  }

  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  FileControlBlock index{};
  std::vector<std::uint8_t> work;
  BatchArea area;
  std::int16_t count = 0;
};

std::vector<Bytes> one_byte_keys(const std::string& letters) {
  std::vector<Bytes> keys;
  for (char c : letters) keys.push_back(Bytes{static_cast<std::uint8_t>(c)});
  return keys;
}

struct SortCase {
  const char* name;
  std::string keys;  // one key per letter, in slot order
  Order want;        // the slot at each place after the sort
};

const SortCase kSortCases[] = {
    {"OneKey", "A", {0}},
    {"TwoOneGivesSecondFirst", "BA", {1, 0}},
    {"ThreeOneTwo", "CAB", {1, 2, 0}},
    {"EqualPairsReverseCompletely", "BBAA", {3, 2, 1, 0}},
    {"AlreadyOrderedKeepsSlotOrder", "AABBBCDD", {0, 1, 2, 3, 4, 5, 6, 7}},
    {"AllEqualKeepsSlotOrder", "QQQQQQ", {0, 1, 2, 3, 4, 5}},
    {"Descending", "EDCBA", {4, 3, 2, 1, 0}},
};

class SortBatchTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortBatchTest, SlotOrder) {
  const SortCase& c = GetParam();
  SortFixture f(one_byte_keys(c.keys));
  f.sort();
  EXPECT_EQ(f.order(), c.want);
  EXPECT_EQ(f.os.console, "");
}

INSTANTIATE_TEST_SUITE_P(Batches, SortBatchTest, ::testing::ValuesIn(kSortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sort from its definition, recursion and all, over a plain vector: the reference that the
// sort in the engine (which keeps its sub-ranges in an array) must match exchange for exchange.
class ReferenceSort {
 public:
  ReferenceSort(const std::vector<Bytes>& keys, bool reverse) : keys_(keys), reverse_(reverse) {
    for (std::size_t s = 0; s < keys.size(); ++s) order.push_back(static_cast<std::int16_t>(s));
  }
  void sort(int lo, int hi) {
    if (lo >= hi) return;
    int i = lo, j = hi;
    bool le = false, re = false;
    const Bytes pivot = k(lo + (hi - lo) / 2);
    for (;;) {
      for (;;) {
        if (cmp(k(i), pivot) >= 0 || i == j) break;
        if (i > lo && cmp(k(i - 1), k(i)) > 0) {
          std::swap(order[at(i - 1)], order[at(i)]);
          le = true;
        }
        ++i;
      }
      for (;;) {
        if (cmp(k(j), pivot) < 0 || i == j) break;
        if (j < hi && cmp(k(j), k(j + 1)) > 0) {
          std::swap(order[at(j)], order[at(j + 1)]);
          re = true;
        }
        --j;
      }
      if (i != j) {
        std::swap(order[at(i)], order[at(j)]);
        continue;
      }
      if (cmp(k(j), pivot) < 0) {
        if (i > lo && cmp(k(i - 1), k(i)) > 0) {
          std::swap(order[at(i - 1)], order[at(i)]);
          le = true;
        }
        if (i - 1 > lo && cmp(k(i - 2), k(i - 1)) > 0)
          std::swap(order[at(i - 2)], order[at(i - 1)]);
      } else if (j < hi && cmp(k(j), k(j + 1)) > 0) {
        std::swap(order[at(j)], order[at(j + 1)]);
        re = true;
      }
      break;
    }
    int m = i - lo;
    if (m > 2 && le) {
      if (m == 3) {
        if (cmp(k(lo), k(lo + 1)) > 0) std::swap(order[at(lo)], order[at(lo + 1)]);
      } else {
        sort(lo, i - 2);
      }
    }
    m = hi - j + 1;
    if (m > 2 && re) {
      if (m == 3) {
        if (cmp(k(j + 1), k(j + 2)) > 0) std::swap(order[at(j + 1)], order[at(j + 2)]);
      } else {
        sort(j + 1, hi);
      }
    }
  }
  Order order;

 private:
  static std::size_t at(int x) { return static_cast<std::size_t>(x); }
  const Bytes& k(int x) const { return keys_[static_cast<std::size_t>(order[at(x)])]; }
  // The ordering of the two rules by sign only.
  int cmp(const Bytes& a, const Bytes& b) const {
    if (!reverse_) return a < b ? -1 : (b < a ? 1 : 0);
    for (std::size_t n = a.size(); n-- > 0;) {
      if (a[n] != b[n]) return a[n] < b[n] ? -1 : 1;
    }
    return 0;
  }
  const std::vector<Bytes>& keys_;
  bool reverse_;
};

// Seeded batches of every size up to 40 and a few large ones, over small alphabets (many equal
// keys), under both rules.
TEST(SortBatch, MatchesReferenceExchangeForExchange) {
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = round < 320 ? static_cast<std::size_t>(round % 40 + 1)
                                         : static_cast<std::size_t>(rng() % 3000 + 41);
    const std::size_t kl = rng() % 3 + 1;
    const unsigned alphabet = rng() % 6 + 2;
    const bool reverse = (round % 2) == 1;
    std::vector<Bytes> keys(size, Bytes(kl));
    for (Bytes& key : keys) {
      for (std::uint8_t& b : key) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " size " << size);
    SortFixture f(keys, reverse ? 1 : 0);
    f.sort();
    ReferenceSort ref(keys, reverse);
    ref.sort(0, static_cast<int>(size) - 1);
    ASSERT_EQ(f.order(), ref.order);
    f.expect_sorted();
  }
}

// Keys of every length class (shorter than a word, a word, longer), whose first eight bytes
// (forward rule) or last eight (reverse rule) are often equal, so that ties of the words the sort
// looks at first must be decided by the rest of the key; bytes above 0x7f order as unsigned.
TEST(SortBatch, MatchesReferenceForEveryKeyLength) {
  const unsigned seed = 20261222;
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const std::uint8_t values[] = {0x00, 0x41, 0x7f, 0x80, 0xfe, 0xff};
  for (const std::uint8_t key_type : {0, 12, 1, 17}) {
    const bool reverse = (key_type & 1) != 0;
    for (const std::size_t kl : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 32u}) {
      for (int round = 0; round < 12; ++round) {
        // Small batches, then large ones up to a full batch for the key length.
        const auto capacity =
            static_cast<std::size_t>(batch_capacity(static_cast<std::int16_t>(kl)));
        const std::size_t size = round < 8     ? static_cast<std::size_t>(rng() % 60 + 2)
                                 : round == 11 ? capacity
                                               : rng() % (capacity - 60) + 60;
        // Few values in the eight bytes the rule looks at first, more elsewhere.
        const unsigned leading_values = rng() % 2 + 1;
        const unsigned other_values = rng() % 5 + 2;
        std::vector<Bytes> keys(size, Bytes(kl));
        for (Bytes& key : keys) {
          for (std::size_t n = 0; n < kl; ++n) {
            const bool leading = reverse ? n + 8 >= kl : n < 8;
            key[n] = values[rng() % (leading ? leading_values : other_values)];
          }
        }
        SCOPED_TRACE(testing::Message() << "key type " << int{key_type} << " length " << kl
                                        << " round " << round << " size " << size);
        SortFixture f(keys, key_type);
        f.sort();
        ReferenceSort ref(keys, reverse);
        ref.sort(0, static_cast<int>(size) - 1);
        ASSERT_EQ(f.order(), ref.order);
        f.expect_sorted();
      }
    }
  }
}

// Keys that descend and then ascend drive the sort towards one nested sub-range per key; the
// largest batch of one-byte keys must sort without any dependence on the call stack's depth.
TEST(SortBatch, DescendingThenAscendingFullBatch) {
  const std::int16_t capacity = batch_capacity(1);
  ASSERT_EQ(capacity, 4679);
  struct Shape {
    const char* name;
    int turn;  // place of the smallest key
  };
  for (const Shape shape : {Shape{"valley", capacity / 2}, Shape{"late valley", capacity - 3},
                            Shape{"early valley", 2}}) {
    SCOPED_TRACE(shape.name);
    std::vector<Bytes> keys;
    for (int s = 0; s < capacity; ++s) {
      const int distance = std::abs(s - shape.turn);
      keys.push_back(Bytes{static_cast<std::uint8_t>(distance * 255 / capacity)});
    }
    SortFixture f(keys);
    f.sort();
    f.expect_sorted();
    ReferenceSort ref(keys, false);
    ref.sort(0, capacity - 1);
    EXPECT_EQ(f.order(), ref.order);
  }
}

TEST(SortBatch, DistinctKeysDescendingThenAscending) {
  // Two-byte keys, all distinct: 2500 descending even values, then 1500 ascending odd ones
  // among them.
  std::vector<Bytes> keys;
  for (int v = 0; v < 2500; ++v) {
    const int w = 10000 - 2 * v;
    keys.push_back(Bytes{std::uint8_t(w >> 8), std::uint8_t(w)});
  }
  for (int v = 0; v < 1500; ++v) {
    const int w = 5001 + 2 * v;
    keys.push_back(Bytes{std::uint8_t(w >> 8), std::uint8_t(w)});
  }
  ASSERT_LE(keys.size(), static_cast<std::size_t>(batch_capacity(2)));
  SortFixture f(keys);
  f.sort();
  f.expect_sorted();
}

// Only places lo..hi move, and the keys and positions stay where they were stored.
TEST(SortBatch, SubRangeOnlyAndKeysStayInPlace) {
  SortFixture f(one_byte_keys("ZYXWVUTS"));
  const std::vector<std::uint8_t> before = f.work;
  sort_batch(f.e, f.area, key_rule_of(f.index.header), 2, 5);
  EXPECT_EQ(f.order(), (Order{0, 1, 5, 4, 3, 2, 6, 7}));
  for (std::size_t b = 0; b < before.size(); ++b) {
    const bool in_order_array = b >= 4 * 4679 + 2 * 2 && b < 4 * 4679 + 2 * 6;
    if (!in_order_array) {
      ASSERT_EQ(f.work[b], before[b]) << "byte " << b;
    }
  }
  sort_batch(f.e, f.area, key_rule_of(f.index.header), 5, 5);
  sort_batch(f.e, f.area, key_rule_of(f.index.header), 5, 4);
  EXPECT_EQ(f.order(), (Order{0, 1, 5, 4, 3, 2, 6, 7}));
}

TEST(SortBatch, ReverseRuleOrdersFromLastByte) {
  const std::vector<Bytes> keys = {{0x01, 0x02}, {0x02, 0x01}, {0xFF, 0x00}, {0x00, 0x02}};
  SortFixture f(keys, 1);
  f.sort();
  EXPECT_EQ(f.order(), (Order{2, 1, 3, 0}));
}

TEST(SortBatch, UnknownKeyTypeIsFatalAtFirstComparisonOnly) {
  SortFixture one(one_byte_keys("A"), 5);
  one.sort();  // one key: no comparison
  EXPECT_EQ(one.os.console, "");

  SortFixture two(one_byte_keys("BA"), 5);
  EXPECT_THROW(two.sort(), test::ProgramExit);
  EXPECT_EQ(two.os.console, "\nq-vault fatal error #210.");
}

struct Entry {
  Bytes key;
  std::uint32_t position;
  bool operator==(const Entry&) const = default;
};

// An engine over the in-memory platform with one empty index file, number 1, opened again after
// its creation as the rebuild does, the run's work area and the load's state.
class InsertFixture {
 public:
  static constexpr const char* kName = "K.IDX";
  static constexpr std::int16_t kIndex = 1;

  InsertFixture(std::int16_t kl, std::uint8_t key_type = 0, std::uint8_t duplicates = 0,
                std::int16_t node_sectors = 2)
      : kl_(kl), work_(kWorkAreaSize, 0) {
    EXPECT_EQ(start_engine_and_pool(pool, 4, 2, node_sectors), kOk);
    EXPECT_EQ(create_index_file(e, kIndex, kName, kl, key_type, duplicates, 0, 0, 0), kOk);
    EXPECT_EQ(close_file(e, kIndex), kOk);
    EXPECT_EQ(open_file(e, kIndex, kName, 0), kOk);
  }

  // Stores `keys` in slots 0.. as the loader does (positions 128, 256, ... unless given) and
  // inserts them as batch b.
  Status batch(std::int16_t b, const std::vector<Bytes>& keys,
               std::vector<std::uint32_t> positions = {}) {
    BatchArea area(work_.data(), kl_);
    for (std::size_t s = 0; s < keys.size(); ++s) {
      if (positions.size() <= s) positions.push_back(next_position_ += 128);
      area.store(static_cast<std::int16_t>(s), keys[s].data(), positions[s]);
    }
    return insert_batch(pool, load, kIndex, area, b, static_cast<std::int16_t>(keys.size() - 1));
  }

  // Nodes the index holds so far (its logical_end grows by node_size for each one).
  std::uint32_t nodes() {
    const FileHeader& h = e.file_blocks[kIndex].header;
    return h.logical_end() / h.node_size();
  }

  // Closes the index (writing its nodes) and walks it; the tree must be sound.
  std::vector<Entry> finish() {
    std::vector<Entry> entries;
    EXPECT_EQ(close_file(e, kIndex), kOk);
    const TreeWalk walk =
        walk_file_image(e, os.files[kName], 0, [&](const std::uint8_t* key, std::uint32_t p) {
          entries.push_back(Entry{Bytes(key, key + kl_), p});
        });
    EXPECT_TRUE(walk.sound()) << walk.report();
    EXPECT_TRUE(walk.complete);
    return entries;
  }

  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  LoadState load;

 private:
  std::int16_t kl_;
  std::vector<std::uint8_t> work_;
  std::uint32_t next_position_ = 0;
};

std::string report(const std::string& key_bytes, const std::string& hex) {
  return "\nDuplicate key rejected for record key " + key_bytes + " [" + hex + "]\n";
}

struct InsertCase {
  const char* name;
  std::string keys;            // one-byte keys in slot order
  std::vector<int> survivors;  // slots whose keys the index holds, in key order
  std::string console;
};

const InsertCase kInsertCases[] = {
    {"OneKey", "A", {0}, " B1 "},
    {"TwoOne", "BA", {1, 0}, " B1 "},
    {"ThreeOneTwo", "CAB", {1, 2, 0}, " B1 "},
    {"Descending", "EDCBA", {4, 3, 2, 1, 0}, " B1 "},
    // Sorted places 3, 2, 1, 0: slot 3's A and slot 1's B reach ADDKEY first.
    {"EqualPairs", "BBAA", {3, 1}, report("A", "41") + report("B", "42") + " B1 "},
    // Already in order: no exchange, so the first of equal keys in slot order survives.
    {"OrderedWithEqualKeys",
     "AABBB",
     {0, 2},
     report("A", "41") + report("B", "42") + report("B", "42") + " B1 "},
};

class InsertBatchTest : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertBatchTest, SurvivorsAndReports) {
  const InsertCase& c = GetParam();
  InsertFixture f(1);
  std::vector<std::uint32_t> positions;
  for (std::size_t s = 0; s < c.keys.size(); ++s) positions.push_back(1000 + 10 * std::uint32_t(s));
  ASSERT_EQ(f.batch(1, one_byte_keys(c.keys), positions), kOk);
  EXPECT_EQ(f.os.console, c.console);
  EXPECT_EQ(f.load.rejected_count, static_cast<std::int32_t>(c.keys.size() - c.survivors.size()));
  std::vector<Entry> want;
  for (int s : c.survivors) {
    want.push_back(
        Entry{Bytes{std::uint8_t(c.keys[std::size_t(s)])}, 1000 + 10 * std::uint32_t(s)});
  }
  EXPECT_EQ(f.finish(), want);
  EXPECT_EQ(f.e.errors.rebuild_error, 0);
}

INSTANTIATE_TEST_SUITE_P(Batches, InsertBatchTest, ::testing::ValuesIn(kInsertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The report prints every key byte as a character, the zero byte included, then the pairs.
TEST(InsertBatch, DuplicateReportIsByteForByte) {
  InsertFixture f(3);
  const Bytes key = {0x41, 0x00, 0x7A};
  ASSERT_EQ(f.batch(1, {key, key}), kOk);
  EXPECT_EQ(f.os.console, report(std::string("A\0z", 3), "41007a") + " B1 ");
  EXPECT_EQ(f.finish(), (std::vector<Entry>{{key, 128}}));
}

// With duplicates allowed each key ends in its record position, so equal values never clash.
TEST(InsertBatch, DuplicatesAllowedNeverReport) {
  InsertFixture f(5, 0, 1);
  auto key = [](char c, std::uint32_t p) {
    Bytes k{std::uint8_t(c), 0, 0, 0, 0};
    store_u32_be(k.data() + 1, p);
    return k;
  };
  ASSERT_EQ(f.batch(1, {key('B', 128), key('B', 256), key('A', 384), key('A', 512)},
                    {128, 256, 384, 512}),
            kOk);
  EXPECT_EQ(f.os.console, " B1 ");
  EXPECT_EQ(f.load.rejected_count, 0);
  EXPECT_EQ(
      f.finish(),
      (std::vector<Entry>{
          {key('A', 384), 384}, {key('A', 512), 512}, {key('B', 128), 128}, {key('B', 256), 256}}));
}

// Distinct keys of length `kl` from a number, most significant byte first (forward order).
Bytes numbered_key(std::uint32_t v, std::size_t kl) {
  Bytes k(kl, 'k');
  for (std::size_t j = 0; j < 4 && j < kl; ++j) k[kl - 1 - j] = std::uint8_t(v >> (8 * j));
  return k;
}

// 2000 keys of length 32 come as batches of 861, 861 and 278; "i" follows every 128th key of
// the load, counted across the batches.
TEST(InsertBatch, ProgressMarksAcrossBatches) {
  InsertFixture f(32);
  ASSERT_EQ(batch_capacity(32), 861);
  std::vector<std::uint32_t> values(2000);
  for (std::uint32_t v = 0; v < 2000; ++v) values[v] = v;
  std::mt19937 rng(7);
  std::shuffle(values.begin(), values.end(), rng);
  std::size_t next = 0;
  for (std::int16_t b = 1; b <= 3; ++b) {
    const std::size_t count = b < 3 ? 861 : 278;
    std::vector<Bytes> keys;
    std::vector<std::uint32_t> positions;
    for (std::size_t s = 0; s < count; ++s, ++next) {
      keys.push_back(numbered_key(values[next], 32));
      positions.push_back(128 * (values[next] + 1));
    }
    ASSERT_EQ(f.batch(b, keys, positions), kOk);
  }
  EXPECT_EQ(f.os.console, "iiiiii B1 iiiiiii B2 ii B3 ");
  EXPECT_EQ(f.load.progress_count, 2000);
  const std::vector<Entry> entries = f.finish();
  ASSERT_EQ(entries.size(), 2000u);
  for (std::uint32_t v = 0; v < 2000; ++v) {
    ASSERT_EQ(entries[v], (Entry{numbered_key(v, 32), 128 * (v + 1)})) << v;
  }
}

// Duplicates count towards the marks like added keys; the first batch of a load restarts the
// count, a later batch continues it.
TEST(InsertBatch, ProgressCountsRejectedKeysAndRestartsWithBatchOne) {
  InsertFixture f(2);
  f.load.progress_count = 127;  // left by an earlier load
  std::vector<Bytes> keys(200, Bytes{'d', 'd'});
  ASSERT_EQ(f.batch(1, keys), kOk);
  EXPECT_EQ(f.load.progress_count, 200);
  EXPECT_EQ(f.load.rejected_count, 199);
  ASSERT_EQ(f.batch(2, std::vector<Bytes>(56, Bytes{'e', 'e'})), kOk);
  EXPECT_EQ(f.load.progress_count, 256);
  // Batch 1: the first "dd" is added, the 127th rejection is the 128th key; batch 2: the 256th
  // key of the load is its last.
  std::string want;
  for (int n = 1; n <= 199; ++n) want += report("dd", "6464") + (n == 127 ? "i" : "");
  want += " B1 ";
  for (int n = 1; n <= 55; ++n) want += report("ee", "6565");
  want += "i B2 ";
  EXPECT_EQ(f.os.console, want);
  EXPECT_EQ(f.finish().size(), 2u);
}

TEST(InsertBatch, RejectedCountGoesPast32767) {
  InsertFixture f(1);
  f.load.rejected_count = 32767;
  ASSERT_EQ(f.batch(1, one_byte_keys("XX")), kOk);
  EXPECT_EQ(f.load.rejected_count, 32768);
  EXPECT_EQ(f.finish(), (std::vector<Entry>{{{'X'}, 128}}));
}

// highest_key follows the greatest key offered so far; a batch whose greatest key lies below it
// leaves it alone.
TEST(InsertBatch, HighestKeyTracksGreatestKeyOffered) {
  InsertFixture f(1);
  ASSERT_EQ(f.batch(1, one_byte_keys("NM")), kOk);
  EXPECT_EQ(f.load.highest_key[0], 'N');
  ASSERT_EQ(f.batch(2, one_byte_keys("BA")), kOk);
  EXPECT_EQ(f.load.highest_key[0], 'N');
  ASSERT_EQ(f.batch(3, one_byte_keys("ZN")), kOk);
  EXPECT_EQ(f.load.highest_key[0], 'Z');
  f.load.highest_key[0] = 'z';  // batch 1 of the next load sets it whatever it held
  ASSERT_EQ(f.batch(1, one_byte_keys("C")), kOk);
  EXPECT_EQ(f.load.highest_key[0], 'C');
  EXPECT_EQ(f.os.console, " B1  B2 " + report("N", "4e") + " B3  B1 ");
  EXPECT_EQ(f.finish().size(), 6u);
}

// The split hint shows in the nodes a batch of ascending keys allocates: split at six sevenths
// (hint 1) the nodes fill to about 6/7, split in the middle (hint 0) to about 1/2. A batch gets
// hint 1 when its smallest key is at or above every key offered before, 0 otherwise.
TEST(InsertBatch, SplitHintFollowsHighestKey) {
  auto keys = [](std::uint32_t from, std::uint32_t to) {
    std::vector<Bytes> k;
    for (std::uint32_t v = from; v < to; ++v) k.push_back(numbered_key(v, 8));
    return k;
  };
  auto with = [](std::vector<Bytes> k, Bytes extra) {
    k.insert(k.begin() + 300, std::move(extra));
    return k;
  };
  std::uint32_t nodes_hint[2][3] = {};  // [variant][batch]: nodes allocated by each batch
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "one key below the highest" : "one key equal to the highest");
    InsertFixture f(8);
    std::uint32_t before = f.nodes();
    ASSERT_EQ(f.batch(1, keys(1000, 1400)), kOk);
    nodes_hint[variant][0] = f.nodes() - before;
    before = f.nodes();
    // Batch 2 holds 1400..2199 and one more key: 999, below every key of batch 1, or 1399, the
    // greatest key of batch 1 (rejected as a duplicate).
    ASSERT_EQ(f.batch(2, with(keys(1400, 2200), numbered_key(variant == 0 ? 999 : 1399, 8))), kOk);
    nodes_hint[variant][1] = f.nodes() - before;
    before = f.nodes();
    ASSERT_EQ(f.batch(3, keys(3000, 3800)), kOk);
    nodes_hint[variant][2] = f.nodes() - before;
    EXPECT_EQ(f.load.rejected_count, variant);
    EXPECT_EQ(f.finish().size(), 2000u + (variant == 0 ? 1 : 0));
  }
  const std::uint32_t half = nodes_hint[0][1];          // batch 2 with hint 0
  const std::uint32_t six_sevenths = nodes_hint[1][1];  // the same keys with hint 1
  SCOPED_TRACE(testing::Message() << "nodes " << half << " and " << six_sevenths);
  EXPECT_GT(half * 10, six_sevenths * 14);
  // Batch 3 lies above everything before it: hint 1 in both loads, whatever batch 2 had.
  EXPECT_GT(half * 10, nodes_hint[0][2] * 14);
  EXPECT_LE(nodes_hint[0][2], six_sevenths + 2);
  EXPECT_GE(nodes_hint[0][2] + 2, six_sevenths);
}

// A key that ADDKEY refuses for another reason than a duplicate ends the batch: the keys before
// it are in the index, the rest are not, and no batch mark follows.
TEST(InsertBatch, AddKeyFailureEndsBatch) {
  InsertFixture f(1);
  EXPECT_EQ(f.batch(1, one_byte_keys("ABCDE"), {10, 20, 0, 40, 50}), ZERO_POSITION_ERR);
  EXPECT_EQ(f.os.console, "\nADDKEY terminating with code 28");
  EXPECT_EQ(f.e.errors.rebuild_error, ZERO_POSITION_ERR);
  EXPECT_EQ(f.e.errors.rebuild_error_file, InsertFixture::kIndex);
  EXPECT_EQ(f.finish(), (std::vector<Entry>{{{'A'}, 10}, {{'B'}, 20}}));
}

// Every failed write while a batch is inserted surfaces as a failure of the batch, never as
// success, and its code is the rebuild error.
TEST(InsertBatch, EveryWriteFailureSurfaces) {
  std::vector<Bytes> keys;
  for (std::uint32_t v = 0; v < 600; ++v) keys.push_back(numbered_key((v * 7919) % 600, 8));
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    InsertFixture f(8, 0, 0, 1);
    f.os.fail_write_at = f.os.write_calls + n;
    const Status rc = f.batch(1, keys);
    if (!f.os.fired) {
      EXPECT_EQ(rc, kOk);
      f.os.fail_write_at = 0;  // the batch ran past its last write; the close writes the rest
      EXPECT_EQ(f.finish().size(), 600u);
      EXPECT_GT(n, 1) << "the batch wrote nothing";
      break;
    }
    EXPECT_NE(rc, kOk);
    EXPECT_EQ(f.e.errors.rebuild_error, rc);
    EXPECT_EQ(f.e.errors.rebuild_error_file, InsertFixture::kIndex);
    EXPECT_EQ(f.os.console.substr(f.os.console.rfind('\n')),
              "\nADDKEY terminating with code " + std::to_string(rc));
    ASSERT_LT(n, 1000);
  }
}

// Batches over every key type: shuffled keys, two batches, a sound tree ordered by the type's
// rule.
class InsertKeyTypeTest : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(InsertKeyTypeTest, TreeIsSoundAndOrdered) {
  const std::uint8_t type = GetParam();
  InsertFixture f(6, type);
  std::vector<Bytes> keys;
  for (std::uint32_t v = 0; v < 1200; ++v) keys.push_back(numbered_key((v * 431) % 1200, 6));
  ASSERT_EQ(f.batch(1, std::vector<Bytes>(keys.begin(), keys.begin() + 700)), kOk);
  ASSERT_EQ(f.batch(2, std::vector<Bytes>(keys.begin() + 700, keys.end())), kOk);
  EXPECT_EQ(f.os.console, "iiiii B1 iiii B2 ");
  const std::vector<Entry> entries = f.finish();
  ASSERT_EQ(entries.size(), 1200u);
  FileControlBlock index{};
  index.header.set_key_type(type);
  index.header.set_key_length(6);
  for (std::size_t x = 0; x + 1 < entries.size(); ++x) {
    ASSERT_LT(compare_keys(key_rule_of(index.header), entries[x].key.data(), entries[x + 1].key.data()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, InsertKeyTypeTest, ::testing::Values(0, 4, 8, 12, 1, 17, 20));

}  // namespace
}  // namespace qv
