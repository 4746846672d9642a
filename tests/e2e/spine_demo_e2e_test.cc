// The demo set, repaired by the built program: the whole output of the repairing run and of a
// second run that finds nothing to do, the repaired data files, and every rebuilt tree walked and
// compared with the records it indexes; after each run the checker finds the set consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "tools/fixtures/fake_platform.h"
#include "tests/support/run_program.h"
#include "tools/demo/demo_set.h"
#include "tools/enginefile/engine_files.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;

// Every figure follows from the demo set: 300 slots of 64 bytes from 128 (19328 bytes, 30 of them
// deleted: "d" after slots 128 and 256); batch sizes 32760 / (key length + 6) - 1 for key
// lengths 6, 16, 20, 13 and 16; "i" after every 128th key; customers 212 and 213 share a name;
// NOTES.DAT ends at byte 1777 after its first pass, and its three free areas take one new leaf of
// 256 + 6 bytes.
const char kRepairRun[] =
    "\n\nExamining data file CUSTOMER.DAT."
    "\nData File is corrupt (flag = -1)."
    "\n\nRebuilding data file.\n"
    "dd"
    "\nData file rebuild complete (19328 bytes / 270 active records)."
    "\n\nExamining index file CUSTOMER.IDX."
    "\n\nRebuilding index file with Batch Size = 2729.\n"
    "ii B1 "
    "\nIndex file rebuild complete (270 entries)."
    "\n\nRebuilding additional index #1 with Batch Size = 1488.\n"
    "ii B1 "
    "\nAdditional index member rebuild complete (270 entries)."
    "\n\nExamining index file CUSTNAME.IDX."
    "\n\nRebuilding index file with Batch Size = 1259.\n"
    "\nDuplicate key rejected for record key BJORN PETERS        "
    " [424a4f524e205045544552532020202020202020]\n"
    "ii B1 "
    "\nWARNING: 1 record(s) contained rejected duplicate key values.\n"
    "\nIndex file rebuild complete (269 entries)."
    "\n\nExamining data file ORDERS.DAT."
    "\n\nNo data file rebuild necessary."
    "\n\nExamining index file ORDERS.IDX."
    "\n\nRebuilding index file with Batch Size = 1723.\n"
    "iii B1 "
    "\nIndex file rebuild complete (500 entries)."
    "\n\nExamining data file NOTES.DAT."
    "\n\nRebuilding data file.\n"
    "\nData file rebuild complete (2040 bytes)."
    "\n\nExamining index file NOTES.IDX."
    "\n\nRebuilding index file with Batch Size = 1488.\n"
    " B1 "
    "\nIndex file rebuild complete (40 entries).";

const char kQuietRun[] =
    "\n\nExamining data file CUSTOMER.DAT.\n\nNo data file rebuild necessary."
    "\n\nExamining index file CUSTOMER.IDX.\nNo index file rebuild necessary."
    "\n\nExamining index file CUSTNAME.IDX.\nNo index file rebuild necessary."
    "\n\nExamining data file ORDERS.DAT.\n\nNo data file rebuild necessary."
    "\n\nExamining index file ORDERS.IDX.\nNo index file rebuild necessary."
    "\n\nExamining data file NOTES.DAT.\n\nNo data file rebuild necessary."
    "\n\nExamining index file NOTES.IDX.\nNo index file rebuild necessary.";

struct Entry {
  std::vector<std::uint8_t> key;
  std::uint32_t position;
};

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const demo::DemoFile& f : demo::demo_set()) dir.write(f.name, f.bytes);
  }
  std::string run() { return run_rebuild_output(dir, {}); }
  // Walks member `member` of the file; expects a sound, complete tree and returns its entries.
  std::vector<Entry> walk(const std::string& name, std::int16_t member, std::size_t key_length) {
    SCOPED_TRACE(name + " member " + std::to_string(member));
    const ef::Bytes file = dir.read(name);
    std::vector<Entry> entries;
    const TreeWalk w =
        walk_file_image(e, file, member, [&](const std::uint8_t* key, std::uint32_t position) {
          entries.push_back({std::vector<std::uint8_t>(key, key + key_length), position});
        });
    EXPECT_TRUE(w.sound()) << w.report();
    EXPECT_TRUE(w.complete);
    EXPECT_EQ(w.stats.entries, entries.size());
    EXPECT_EQ(ef::header_at(file, 64u * static_cast<std::size_t>(member)).active_count(),
              static_cast<std::int32_t>(entries.size()));
    return entries;
  }

  TempDir dir;
  FakePlatform os;
  Engine e{os};
};

std::vector<std::uint8_t> bytes_of(const ef::Bytes& file, std::uint32_t position,
                                   std::size_t length) {
  return ef::bytes_at(file, position, length);
}

std::vector<std::uint8_t> upper(std::vector<std::uint8_t> b) {
  for (auto& c : b) {
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 32);
  }
  return b;
}

std::vector<std::uint8_t> position_suffix(std::uint32_t p) {
  std::vector<std::uint8_t> b(4);
  store_u32_be(b.data(), p);
  return b;
}

TEST_F(DemoRun, RepairsEverythingAndThenFindsNothingToDo) {
  ASSERT_EQ(run(), run_preamble() + kRepairRun + run_verdict());
  EXPECT_TRUE(check_consistent(dir));

  // CUSTOMER.DAT: counts, ends and a chain of every deleted slot, highest first.
  const ef::Bytes customers = dir.read("CUSTOMER.DAT");
  const FileHeader ch = ef::header_at(customers);
  EXPECT_EQ(ch.update_flag(), 0);
  EXPECT_EQ(ch.active_count(), 270);
  EXPECT_EQ(ch.logical_end(), 19327u);
  EXPECT_EQ(ch.physical_end(), 19327u);
  EXPECT_EQ(customers.size(), 19348u);  // the half-written record lies beyond the end
  const ef::ChainWalk chain = ef::follow_delete_chain(customers);
  EXPECT_TRUE(chain.complete);
  ASSERT_EQ(chain.positions.size(), 30u);
  EXPECT_TRUE(std::is_sorted(chain.positions.rbegin(), chain.positions.rend()));
  for (std::uint32_t p : chain.positions) EXPECT_EQ(customers[p], 0xFF) << p;

  // Each index holds the key of every active record, built from that record.
  std::set<std::uint32_t> active;
  for (std::uint32_t p = 128; p + 64 <= 19328; p += 64) {
    if (customers[p] != 0xFF) active.insert(p);
  }
  const auto by_id = walk("CUSTOMER.IDX", 0, 6);
  std::set<std::uint32_t> seen;
  for (const Entry& x : by_id) {
    EXPECT_EQ(x.key, bytes_of(customers, x.position, 6));
    seen.insert(x.position);
  }
  EXPECT_EQ(seen, active);
  const auto by_city = walk("CUSTOMER.IDX", 1, 16);
  EXPECT_EQ(by_city.size(), 270u);
  for (const Entry& x : by_city) {
    std::vector<std::uint8_t> want = upper(bytes_of(customers, x.position, 40));
    want.erase(want.begin(), want.begin() + 28);
    const auto suffix = position_suffix(x.position);
    want.insert(want.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(x.key, want);
    EXPECT_TRUE(active.count(x.position));
  }
  const auto by_name = walk("CUSTNAME.IDX", 0, 20);
  EXPECT_EQ(by_name.size(), 269u);
  for (const Entry& x : by_name) {
    const auto record = bytes_of(customers, x.position, 28);
    EXPECT_EQ(x.key, std::vector<std::uint8_t>(record.begin() + 8, record.end()));
  }

  const ef::Bytes orders = dir.read("ORDERS.DAT");
  const auto by_customer = walk("ORDERS.IDX", 0, 13);
  EXPECT_EQ(by_customer.size(), 500u);
  for (const Entry& x : by_customer) {
    std::vector<std::uint8_t> want = bytes_of(orders, x.position + 8, 6);
    const auto id = bytes_of(orders, x.position, 7);
    want.insert(want.end(), id.begin(), id.end());
    EXPECT_EQ(x.key, want);
  }

  // NOTES.DAT: merged free areas, filed in a new free-space index; the notes' subject index.
  const ef::Bytes notes = dir.read("NOTES.DAT");
  EXPECT_EQ(ef::header_at(notes).header_version(), 97);
  EXPECT_EQ(ef::header_at(notes).logical_end(), 2039u);
  const ef::AreaWalk areas = ef::variable_areas(notes);
  std::vector<Entry> free_areas;
  int records = 0;
  for (const ef::AreaAt& a : areas.areas) {
    if (a.mark.mark == kMarkFree) {
      std::vector<std::uint8_t> key(6);
      store_u16_be(key.data(), a.mark.area_length);
      store_u32_be(key.data() + 2, a.position);
      free_areas.push_back({key, a.position});
    }
    if (a.mark.mark == kMarkActive) {
      EXPECT_GT(a.mark.used_length, 0) << a.position;
      ++records;
    }
  }
  EXPECT_EQ(records, 40);
  // Space keys sort by length, then position.
  auto length_then_position = [](const Entry& x) {
    return (static_cast<std::uint64_t>(load_u16_be(x.key.data())) << 32) | x.position;
  };
  std::sort(free_areas.begin(), free_areas.end(), [&](const Entry& a, const Entry& b) {
    return length_then_position(a) < length_then_position(b);
  });
  ASSERT_EQ(free_areas.size(), 3u);
  EXPECT_EQ(free_areas[0].key[1], 18);  // the empty record; then 30 + 20 + 6; then 256 + 40 + 6
  const auto space = walk("NOTES.DAT", 0, 6);
  ASSERT_EQ(space.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(space[i].key, free_areas[i].key);
    EXPECT_EQ(space[i].position, free_areas[i].position);
  }
  const auto by_subject = walk("NOTES.IDX", 0, 16);
  EXPECT_EQ(by_subject.size(), 40u);
  for (const Entry& x : by_subject) {
    const ef::Bytes record = ef::variable_record(notes, x.position);
    ASSERT_GE(record.size(), 9u);
    std::vector<std::uint8_t> want(record.begin() + 8,
                                   std::find(record.begin() + 8, record.end(), 0));
    want.resize(12, ' ');
    const auto suffix = position_suffix(x.position);
    want.insert(want.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(x.key, want);
  }

  // A second run finds every file sound and leaves the data files alone.
  EXPECT_EQ(run(), run_preamble() + kQuietRun + run_verdict());
  EXPECT_EQ(dir.read("CUSTOMER.DAT"), customers);
  EXPECT_EQ(dir.read("ORDERS.DAT"), orders);
  EXPECT_EQ(dir.read("NOTES.DAT"), notes);
  walk("CUSTOMER.IDX", 1, 16);
  EXPECT_TRUE(check_consistent(dir));
}

}  // namespace
}  // namespace qv::test
