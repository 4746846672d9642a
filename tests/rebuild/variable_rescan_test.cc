// The variable-length rescan: empty areas freed, free neighbours merged while the sum fits,
// the end of the data found without mistaking damage or a read fault for it, and the free-space
// index rebuilt from nothing and proved sound with the tree walker.
#include "rebuild/variable_rescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/file_open.h"
#include "rebuild/data_file_examine.h"
#include "rebuild/data_file_rescan.h"
#include "tests/rebuild/data_file_rescan_fixture.h"
#include "tests/support/fatal_output.h"

namespace qv {
namespace {

using test::Area;
using test::Bytes;
using test::Fault;
using test::FaultCase;
using test::OpenDataFile;

constexpr std::uint16_t kNode = 256;

FileHeader flagged_header(std::uint16_t node_size) {
  FileHeader h = test::variable_header(node_size);
  h.set_update_flag(kUpdateFlagInProgress);
  h.set_root_node(0x00BADBAD);  // the old index is abandoned, whatever it was
  h.set_active_count(0);
  h.set_reserved_44(0x11223344);
  h.set_logical_end(0x00777777);
  return h;
}

struct FreeArea {
  std::uint32_t position;
  std::uint16_t length;
  bool operator==(const FreeArea&) const = default;
};

Bytes space_key(const FreeArea& a) {
  Bytes k(kSpaceKeyLength);
  build_space_key(k.data(), a.length, a.position);
  return k;
}

// Walks the free-space index of the file as it lies on disk and returns its leaf entries in key
// order; fails the test on any finding of the walker.
std::vector<std::pair<Bytes, std::uint32_t>> walked_entries(const Bytes& file) {
  std::vector<std::pair<Bytes, std::uint32_t>> out;
  test::FakePlatform os;
  Engine e(os);
  NodePool pool{e};
  const TreeWalk walk =
      walk_file_image(e, file, 0, [&](const std::uint8_t* key, std::uint32_t position) {
        out.emplace_back(Bytes(key, key + kSpaceKeyLength), position);
      });
  EXPECT_TRUE(walk.sound()) << walk.report();
  EXPECT_TRUE(walk.complete);
  return out;
}

// The index holds exactly one entry per free area, sorted by length and then position, each
// pointing at its area, and every such area carries a free mark of that length on disk.
void expect_free_space_index(const Bytes& file, std::vector<FreeArea> areas) {
  const FileHeader h = test::header_of(file);
  EXPECT_EQ(h.active_count(), static_cast<std::int32_t>(areas.size()));
  EXPECT_EQ(h.key_length(), kSpaceKeyLength);
  EXPECT_EQ(h.duplicate_flag(), 1);
  EXPECT_EQ(h.key_type(), 0);
  EXPECT_EQ(h.reserved_44(), 0u);
  for (const FreeArea& a : areas) {
    const RecordMark m = test::mark_at(file, a.position);
    EXPECT_EQ(m.mark, kMarkFree) << a.position;
    EXPECT_EQ(m.area_length, a.length) << a.position;
    EXPECT_EQ(m.used_length, 0) << a.position;
  }
  std::sort(areas.begin(), areas.end(), [](const FreeArea& x, const FreeArea& y) {
    return std::make_pair(x.length, x.position) < std::make_pair(y.length, y.position);
  });
  std::vector<std::pair<Bytes, std::uint32_t>> want;
  for (const FreeArea& a : areas) want.emplace_back(space_key(a), a.position);
  if (areas.empty()) {
    EXPECT_EQ(h.root_node(), 0u);
    return;
  }
  EXPECT_EQ(walked_entries(file), want);
}

// Runs the rescan through the dispatch and closes the file, which writes the index nodes and the
// header; returns the status of the rescan.
Status rescan_and_close(OpenDataFile& f) {
  const Status rc = rescan_data_file(f.pool, f.r, *f.block);
  if (rc == kOk) {
    EXPECT_EQ(close_file(f.e, f.block->file_number), kOk);
  }
  return rc;
}

TEST(VariableRescanExample, MergesTwoFreeAreasAndIndexesTheOneLeft) {
  const std::vector<Area> areas = {test::free_area(100), test::free_area(50)};
  const Bytes before = test::variable_file(flagged_header(kNode), areas);
  ASSERT_EQ(before.size(), 418u);
  OpenDataFile f(before);
  ASSERT_EQ(rescan_and_close(f), kOk);

  const Bytes& after = f.bytes();
  EXPECT_EQ(Bytes(after.begin() + 256, after.begin() + 262),
            (Bytes{0xFD, 0xFD, 0x9C, 0x00, 0x00, 0x00}));
  EXPECT_EQ(space_key({262, 156}), (Bytes{0x00, 0x9C, 0x00, 0x00, 0x01, 0x06}));
  expect_free_space_index(after, {{262, 156}});
  // The first pass ended at 417; the one node of the new index follows it.
  const FileHeader h = test::header_of(after);
  EXPECT_EQ(h.root_node(), 424u);
  EXPECT_EQ(Bytes(after.begin() + 418, after.begin() + 424),
            (Bytes{0xFB, 0xFB, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(h.logical_end(), 679u);
  EXPECT_EQ(h.update_flag(), 0);
  EXPECT_EQ(h.branch_byte_limit(), 242);
  EXPECT_EQ(h.branch_max_keys(), 24);
  EXPECT_EQ(h.leaf_max_keys(), 40);
  EXPECT_EQ(h.leaf_byte_limit(), 234);
  test::expect_only_free_marks_changed(before, after, kNode, areas, 418);
}

// A stored mode with the read-only bit guards the application's writes: the rescan builds the
// free-space index all the same, and the mode stays as it was.
TEST(VariableRescanExample, AReadOnlyModeDoesNotStopTheIndexBuild) {
  FileHeader h = flagged_header(kNode);
  h.set_file_mode(static_cast<std::uint16_t>(h.file_mode() | kModeReadOnly));
  const std::vector<Area> areas = {test::free_area(100), test::free_area(50)};
  OpenDataFile f(test::variable_file(h, areas));
  ASSERT_EQ(rescan_and_close(f), kOk);
  expect_free_space_index(f.bytes(), {{262, 156}});
  EXPECT_EQ(test::header_of(f.bytes()).file_mode(), h.file_mode());
}

struct ScanCase {
  const char* name;
  std::uint16_t node_size;
  std::vector<Area> areas;
  std::size_t tail;        // bytes behind the last area
  std::uint8_t tail_byte;  // 0xFF extension fill, 0x00 never written, other: a partial mark
  std::size_t cut;         // bytes cut from the end of the file (an area running past it)
  std::vector<FreeArea> free;
  std::uint32_t data_end;  // where the first pass ends
};

class VariableRescanScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(VariableRescanScan, FreesMergesEndsAndIndexes) {
  const ScanCase& c = GetParam();
  Bytes before = test::variable_file(flagged_header(c.node_size), c.areas, c.tail, c.tail_byte);
  before.resize(before.size() - c.cut);
  OpenDataFile f(before);
  ASSERT_EQ(rescan_and_close(f), kOk);

  const Bytes& after = f.bytes();
  expect_free_space_index(after, c.free);
  const FileHeader h = test::header_of(after);
  if (c.free.empty()) {
    EXPECT_EQ(h.logical_end(), c.data_end);
    EXPECT_EQ(h.physical_end(), c.data_end);
  } else {
    // The index's first node is taken right behind the end of the data.
    const RecordMark node = test::mark_at(after, c.data_end + 7);
    EXPECT_EQ(node.mark, kMarkNode);
    EXPECT_EQ(node.area_length, c.node_size);
    EXPECT_GT(h.logical_end(), c.data_end);
  }
  test::expect_only_free_marks_changed(before, after, c.node_size, c.areas, c.data_end + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, VariableRescanScan,
    ::testing::Values(
        ScanCase{"FreeOldNodeFreeBecomeOne",
                 kNode,
                 {test::free_area(100), test::node_area(kNode), test::free_area(50)},
                 0,
                 0xFF,
                 0,
                 {{262, 100 + 6 + 256 + 6 + 50}},
                 679},
        ScanCase{"EmptyRecordBetweenFreeAreasMerges",
                 kNode,
                 {test::free_area(100), test::record_area(40, 0), test::free_area(50)},
                 0,
                 0xFF,
                 0,
                 {{262, 202}},
                 463},
        ScanCase{"RecordBetweenFreeAreasKeepsThemApart",
                 kNode,
                 {test::free_area(100), test::record_area(40, 10), test::free_area(50)},
                 0,
                 0xFF,
                 0,
                 {{262, 100}, {414, 50}},
                 463},
        ScanCase{"OldNodeAloneBecomesFree",
                 kNode,
                 {test::record_area(30, 30), test::node_area(kNode), test::record_area(20, 1)},
                 0,
                 0xFF,
                 0,
                 {{298, 256}},
                 579},
        ScanCase{"SumAbove65535IsNotMerged",
                 kNode,
                 {test::free_area(40000), test::free_area(30000), test::free_area(100)},
                 0,
                 0xFF,
                 0,
                 {{262, 40000}, {40268, 30106}},
                 70373},
        ScanCase{"SumOfExactly65535Merges",
                 kNode,
                 {test::free_area(32000), test::free_area(33529)},
                 0,
                 0xFF,
                 0,
                 {{262, 65535}},
                 65796},
        ScanCase{"NoFreeAreaBuildsNoIndex",
                 kNode,
                 {test::record_area(30, 30), test::record_area(40, 39)},
                 0,
                 0xFF,
                 0,
                 {},
                 337},
        ScanCase{"EndsAtTheExtensionFill",
                 kNode,
                 {test::record_area(30, 30), test::free_area(20)},
                 500,
                 0xFF,
                 0,
                 {{298, 20}},
                 317},
        ScanCase{"EndsAtBytesNeverWritten",
                 kNode,
                 {test::record_area(30, 30), test::free_area(20)},
                 300,
                 0x00,
                 0,
                 {{298, 20}},
                 317},
        // A torn mark in front of fill hides nothing: the data ends there.
        ScanCase{"UnknownMarkBeforeFillEndsTheData",
                 kNode,
                 {test::record_area(30, 30), test::free_area(20), Area{0x1234, 0, 0, 0}},
                 200,
                 0xFF,
                 0,
                 {{298, 20}},
                 317},
        ScanCase{"PartialMarkAtTheEndIsTheEnd",
                 kNode,
                 {test::record_area(30, 30), test::free_area(20)},
                 5,
                 0x11,
                 0,
                 {{298, 20}},
                 317},
        // The file ends 150 bytes into its last area: the area is kept whole.
        ScanCase{"LastAreaRunsPastTheEndOfTheFile",
                 kNode,
                 {test::record_area(30, 30), test::free_area(200)},
                 0,
                 0xFF,
                 150,
                 {{298, 200}},
                 497},
        // The second pass reads up to and including the last byte of the data: a last free
        // area of 0 or 1 bytes has its data position right behind the data or at its last byte.
        ScanCase{"LastFreeAreaOfNoBytesIsIndexed",
                 kNode,
                 {test::record_area(30, 30), test::free_area(0)},
                 0,
                 0xFF,
                 0,
                 {{298, 0}},
                 297},
        ScanCase{"LastFreeAreaOfOneByteIsIndexed",
                 kNode,
                 {test::record_area(30, 30), test::free_area(1)},
                 0,
                 0xFF,
                 0,
                 {{298, 1}},
                 298},
        ScanCase{"SmallestNodeSize",
                 64,
                 {test::free_area(10), test::free_area(10), test::record_area(8, 8)},
                 0,
                 0xFF,
                 0,
                 {{70, 26}},
                 109}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged mark ends the data only when nothing but fill follows it; with anything else behind
// it the rescan stops before placing a node, and not one byte of the file changes behind it.
TEST(VariableRescanDamage, DamagedMarkWithDataBehindItStopsWith123) {
  struct DamageCase {
    const char* name;
    Area damaged;
  };
  for (const DamageCase& c :
       {DamageCase{"UnknownKind", Area{0x1234, 20, 0, 0x44}},
        DamageCase{"MarkBytesLookLikeFill", Area{0xFFFF, 0xFFFF, 0xFFFF, 0xFF}},
        DamageCase{"ZeroMarkWithZeroData", Area{0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Area> areas = {test::free_area(100), test::node_area(kNode), c.damaged,
                                     test::record_area(50, 50, 0x33), test::free_area(30)};
    const Bytes before = test::variable_file(flagged_header(kNode), areas);
    OpenDataFile f(before);
    EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), BAD_MARK_ERR);
    EXPECT_EQ(f.e.errors.engine_error, BAD_MARK_ERR);
    const Bytes& after = f.bytes();
    ASSERT_EQ(after.size(), before.size());
    const std::uint32_t damaged_mark = test::area_positions(kNode, areas)[2] - 6;
    EXPECT_EQ(Bytes(after.begin() + damaged_mark, after.end()),
              Bytes(before.begin() + damaged_mark, before.end()));
    EXPECT_EQ(f.block->header.root_node(), 0u);
  }
}

TEST(VariableRescanDamage, OldNodeOfAnotherLengthIsRefusedWith40) {
  const std::vector<Area> areas = {test::free_area(10), Area{kMarkNode, 255, 255, 0x4E},
                                   test::free_area(10)};
  OpenDataFile f(test::variable_file(flagged_header(kNode), areas));
  EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), NODE_SIZE_ERR);
  EXPECT_EQ(f.e.errors.engine_error, NODE_SIZE_ERR);
  EXPECT_EQ(test::mark_at(f.bytes(), test::area_positions(kNode, areas)[1]).mark, kMarkNode);
}

class VariableRescanFault : public ::testing::TestWithParam<FaultCase> {};

// A read that fails while a whole mark is left in the file is an error, not the end of the data:
// taking it for the end would place the new index over the records behind it.
TEST_P(VariableRescanFault, IsReportedAndPlacesNoNode) {
  const FaultCase& c = GetParam();
  const std::vector<Area> areas = {test::free_area(100),      test::node_area(kNode),
                                   test::record_area(40, 40), test::free_area(50),
                                   test::record_area(10, 0),  test::free_area(20)};
  const Bytes before = test::variable_file(flagged_header(kNode), areas, 300, 0xFF);
  OpenDataFile f(before);
  test::arm_fault(f.os, c, 3);
  EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), c.want);
  EXPECT_TRUE(f.os.fired);
  EXPECT_EQ(f.e.errors.engine_error, c.want);
  test::expect_only_free_marks_changed(before, f.bytes(), kNode, areas, before.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VariableRescanFault,
    ::testing::Values(
        FaultCase{"FirstMarkRead", Fault::kShortRead, 1, READ_FAILED_ERR},
        FaultCase{"MarkReadInTheMiddle", Fault::kShortRead, 4, READ_FAILED_ERR},
        // The step back to the previous free area before a merge.
        FaultCase{"MergeReRead", Fault::kShortRead, 3, READ_FAILED_ERR},
        FaultCase{"FreeingAnOldNode", Fault::kFailedWrite, 1, WRITE_FAILED_ERR},
        FaultCase{"WritingAMerge", Fault::kFailedWrite, 2, WRITE_FAILED_ERR},
        // Reads: 7 marks (the last one in the fill), 3 merge re-reads, then the rest of the fill.
        FaultCase{"ReadingTheFillBehindAnUnknownMark", Fault::kShortRead, 11, READ_FAILED_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

// A platform that changes the first two bytes of one read to an active mark, as a disk that
// lost a write would show it.
class LostWritePlatform : public test::FakePlatform {
 public:
  int patch_read = 0;
  long read(int handle, void* buffer, std::size_t count) override {
    const long n = FakePlatform::read(handle, buffer, count);
    if (read_calls == patch_read && n >= 2) {
      static_cast<std::uint8_t*>(buffer)[0] = 0xFA;
      static_cast<std::uint8_t*>(buffer)[1] = 0xFA;
    }
    return n;
  }
};

TEST(VariableRescanDamage, MergeIntoAnAreaThatIsNoLongerFreeIsFatal228) {
  test::OpenDataFileOn<LostWritePlatform> f(
      test::variable_file(flagged_header(kNode), {test::free_area(10), test::free_area(10)}));
  f.os.patch_read = f.os.read_calls + 3;  // mark 1, mark 2, then the step back to mark 1
  (void)test::fatal_output(f.os, [&] { (void)rescan_data_file(f.pool, f.r, *f.block); });
  EXPECT_EQ(f.os.console, "\nq-vault fatal error #228.");
}

struct NodeSizeCase {
  std::uint16_t node_size;
  std::int16_t node_sectors;
};

// Node sizes that the engine's pool cannot hold, that would wrap the branch byte limit (0 to 13)
// or whose first mark would lie inside the 64-byte header (44 to 63) are refused with 40 before
// any byte is written or any end is set.
TEST(VariableRescanNodeSize, RefusesUnusableNodeSizesWith40) {
  for (const NodeSizeCase c : {NodeSizeCase{512, 2}, NodeSizeCase{257, 2}, NodeSizeCase{0, 2},
                               NodeSizeCase{13, 2}, NodeSizeCase{44, 2}, NodeSizeCase{63, 2}}) {
    SCOPED_TRACE(c.node_size);
    Bytes file = test::header_bytes(flagged_header(c.node_size));
    const Bytes more = test::variable_file(flagged_header(kNode), {test::free_area(10)});
    file.insert(file.end(), more.begin() + kFileHeaderSize, more.end());
    OpenDataFile f(file, c.node_sectors);
    EXPECT_EQ(rescan_data_file(f.pool, f.r, *f.block), NODE_SIZE_ERR);
    EXPECT_EQ(f.e.errors.engine_error, NODE_SIZE_ERR);
    EXPECT_EQ(f.os.write_calls, 0);
    EXPECT_EQ(f.block->header.logical_end(), 0x00777777u);
  }
}

TEST(VariableRescanNodeSize, TooFewBranchEntriesEndTheProgramWithKminErr) {
  for (const std::uint16_t node_size : {std::uint16_t{14}, std::uint16_t{32}, std::uint16_t{43}}) {
    SCOPED_TRACE(node_size);
    Bytes file = test::header_bytes(flagged_header(node_size));
    file.resize(400, 0xFF);
    OpenDataFile f(file);
    (void)test::fatal_output(f.os, [&] { (void)rescan_data_file(f.pool, f.r, *f.block); });
    EXPECT_EQ(f.os.console, "\n\nKey length too long for node size. (KMIN_ERR)");
    EXPECT_EQ(f.os.write_calls, 0);
  }
}

struct GeometryCase {
  std::uint16_t node_size;
  std::int16_t key_length;
  std::uint16_t branch_byte_limit;
  std::int16_t branch_max_keys, leaf_max_keys;
  std::uint16_t leaf_byte_limit;
};

TEST(CheckNodeGeometry, FillsTheGeometryFromNodeSizeAndKeyLength) {
  for (const GeometryCase c :
       {GeometryCase{256, 6, 242, 24, 40, 234}, GeometryCase{128, 6, 114, 11, 19, 108},
        GeometryCase{44, 6, 30, 3, 5, 24}, GeometryCase{512, 32, 498, 13, 15, 448}}) {
    SCOPED_TRACE(c.node_size);
    test::FakePlatform os;
    Engine e(os);
    NodePool pool{e};
    FileControlBlock block{};
    block.header.set_node_size(c.node_size);
    block.header.set_key_length(c.key_length);
    check_node_geometry(e, block);
    EXPECT_EQ(block.header.branch_byte_limit(), c.branch_byte_limit);
    EXPECT_EQ(block.header.branch_max_keys(), c.branch_max_keys);
    EXPECT_EQ(block.header.leaf_max_keys(), c.leaf_max_keys);
    EXPECT_EQ(block.header.leaf_byte_limit(), c.leaf_byte_limit);
    EXPECT_EQ(os.console, "");
  }
}

// One count over both passes: 200 areas reach 256 only in the second pass, 300 areas reach 256
// in the first and 512 in the second. With 254 areas the count reaches 512 only at the nodes of
// the new index, which the second pass visits too because it reads the moving end each time.
TEST(VariableRescanProgress, SharesOneCounterOverBothPasses) {
  struct ProgressCase {
    int pairs;
    const char* console;
  };
  for (const ProgressCase c :
       {ProgressCase{100, "d"}, ProgressCase{150, "dd"}, ProgressCase{127, "dd"}}) {
    SCOPED_TRACE(c.pairs);
    std::vector<Area> areas;
    std::vector<FreeArea> free;
    std::uint32_t p = kNode + 6;
    for (int i = 0; i < c.pairs; ++i) {
      areas.push_back(test::free_area(10));
      free.push_back({p, 10});
      areas.push_back(test::record_area(10, 10));
      p += 32;
    }
    OpenDataFile f(test::variable_file(flagged_header(kNode), areas));
    ASSERT_EQ(rescan_and_close(f), kOk);
    EXPECT_EQ(f.os.console, c.console);
    expect_free_space_index(f.bytes(), free);
  }
}

// A repaired file: clean header, areas that tile the file from the first one to logical_end
// without a gap, every record of the original at its place with its mark and bytes, and a
// free-space index that holds exactly the free areas.
void expect_repaired(const Bytes& original, std::uint16_t node_size, const std::vector<Area>& areas,
                     const Bytes& after) {
  const FileHeader h = test::header_of(after);
  EXPECT_EQ(h.update_flag(), 0);
  EXPECT_EQ(h.header_version(), 97);
  std::vector<FreeArea> free;
  std::uint32_t p = static_cast<std::uint32_t>(node_size) + 6;
  while (p <= h.logical_end()) {
    ASSERT_LE(p, after.size());
    const RecordMark m = test::mark_at(after, p);
    ASSERT_TRUE(m.mark == kMarkFree || m.mark == kMarkActive || m.mark == kMarkNode) << p;
    if (m.mark == kMarkFree) free.push_back({p, m.area_length});
    p += static_cast<std::uint32_t>(m.area_length) + 6;
  }
  EXPECT_EQ(p, h.logical_end() + 7);
  const std::vector<std::uint32_t> at = test::area_positions(node_size, areas);
  for (std::size_t k = 0; k < areas.size(); ++k) {
    if (areas[k].mark != kMarkActive || areas[k].used_length == 0) continue;
    const std::size_t from = at[k] - 6, to = at[k] + areas[k].area_length;
    EXPECT_EQ(
        Bytes(after.begin() + static_cast<long>(from), after.begin() + static_cast<long>(to)),
        Bytes(original.begin() + static_cast<long>(from), original.begin() + static_cast<long>(to)))
        << "record at " << at[k];
  }
  expect_free_space_index(after, free);
}

// Stopped at any write, by a failed write or by a crash, a repair leaves the file flagged; the
// next run completes it, and no record is lost or changed on the way.
TEST(VariableRescanStops, NextRunCompletesARepairStoppedAtAnyWrite) {
  std::vector<Area> areas;
  for (int i = 0; i < 30; ++i) {
    areas.push_back(test::free_area(static_cast<std::uint16_t>(10 + i)));
    if (i % 3 == 0) areas.push_back(test::node_area(kNode));
    if (i % 4 == 0) areas.push_back(test::record_area(12, 0));
    areas.push_back(test::record_area(20, static_cast<std::uint16_t>(1 + i % 20),
                                      static_cast<std::uint8_t>('a' + i % 26)));
  }
  // Extensions of 1024 bytes, so that the new index's nodes make the file grow with a fill.
  FileHeader h = flagged_header(kNode);
  h.set_extension_size(1024);
  const Bytes damaged = test::variable_file(h, areas, 700, 0xFF);
  auto examine = [](test::FakePlatform& os, Status& rc) {
    Engine e(os);
    NodePool pool{e};
    RebuildContext r;
    ASSERT_EQ(start_engine_and_pool(pool, 3, 2, 2), kOk);
    rc = examine_data_file(pool, r, 1, "DATA.DAT", 10, 1024, kModeVariable);
  };
  for (const bool crash : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << (crash ? "crash at change " : "failed write ") << n);
      test::FakePlatform first({{"DATA.DAT", damaged}});
      if (crash) {
        first.crash_at_change = n;
      } else {
        first.fail_write_at = n;
      }
      Status rc = kOk;
      try {
        examine(first, rc);
      } catch (const test::Crash&) {
        rc = -1;
      }
      if (rc == kOk) {
        // No fault, or a failed write of an extension's fill, which only leaves the file
        // without the extension.
        expect_repaired(damaged, kNode, areas, first.files["DATA.DAT"]);
        if (!first.fired) break;
        continue;
      }
      EXPECT_EQ(test::header_of(first.files["DATA.DAT"]).update_flag(), 0xFF);
      test::FakePlatform second({{"DATA.DAT", first.files["DATA.DAT"]}});
      examine(second, rc);
      ASSERT_EQ(rc, kOk);
      expect_repaired(damaged, kNode, areas, second.files["DATA.DAT"]);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv
