// The engine-file builders that every fixture is made with: their bytes against the formats'
// known figures, and the parameter file text against the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree/node_pool.h"
#include "files/coding.h"
#include "files/engine.h"
#include "param/param_file.h"
#include "rebuild/rebuild_context.h"
#include "tools/enginefile/engine_files.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

namespace ef = qv::enginefile;

// The first slot starts at a multiple of the record length, so 50 gives 150 because 100 is too
// low, and 5 gives 130, which is 26 * 5. A length of 128 qualifies as it is, and 300 is already
// past the limit with one record length.
TEST(EngineFileBuilders, FirstSlotIsTheFirstMultipleNotBelow128) {
  const struct {
    std::uint16_t record_length;
    std::uint32_t first;
  } cases[] = {{100, 200}, {50, 150}, {128, 128}, {300, 300}, {5, 130}, {1, 128}};
  for (const auto& c : cases)
    EXPECT_EQ(ef::first_slot(c.record_length), c.first) << c.record_length;
}

// In every row branch_bytes is the node size less 14, and branch_keys is how often the key length
// plus 4 fits into it: 498 / 16 gives 31 and 242 / 10 gives 24. The first two rows differ only in
// duplicate_flag, which raises the leaf from 31 keys to 41 but lowers its byte limit from 484 to
// 480.
TEST(EngineFileBuilders, IndexGeometry) {
  const struct {
    std::uint16_t node_size;
    std::int16_t key_length;
    std::uint8_t key_type, duplicate_flag;
    std::uint16_t branch_bytes;
    std::int16_t branch_keys, leaf_keys;
    std::uint16_t leaf_bytes;
  } cases[] = {
      {512, 12, 0, 0, 498, 31, 31, 484},
      {512, 12, 0, 1, 498, 31, 41, 480},
      {128, 32, 12, 0, 114, 3, 3, 80},   // stored key 34: both count bytes
      {256, 6, 0, 1, 242, 24, 40, 234},  // a free-space index of 256-byte nodes
  };
  for (const auto& c : cases) {
    // The trace packs two numbers into one: 51212 is a node size of 512 with a key length of 12,
    // and both 512-byte rows show it.
    SCOPED_TRACE(c.node_size * 100 + c.key_length);
    const ef::IndexGeometry g =
        ef::index_geometry(c.node_size, c.key_length, c.key_type, c.duplicate_flag);
    EXPECT_EQ(g.branch_byte_limit, c.branch_bytes);
    EXPECT_EQ(g.branch_max_keys, c.branch_keys);
    EXPECT_EQ(g.leaf_max_keys, c.leaf_keys);
    EXPECT_EQ(g.leaf_byte_limit, c.leaf_bytes);
  }
  // The areas fit 64 bytes for the host's header and for each member's, rounded up to whole nodes:
  // 32 * 64 is 2048, and 9 * 64 = 576 goes up to 1024.
  EXPECT_EQ(ef::index_header_area(128, 31), 2048u);
  EXPECT_EQ(ef::index_header_area(512, 8), 1024u);
  EXPECT_EQ(ef::index_header_area(512, 0), 512u);

  // A host and two members take 3 * 64 = 192 bytes, so the empty index is two nodes of 128 and its
  // last byte is 255.
  const ef::Bytes index =
      ef::build_empty_index_file({128, {8, 0, 1}, {{4, 0, 0}, {6, 0, 1}}, 512, 2});
  ASSERT_EQ(index.size(), 256u);
  const FileHeader host = ef::header_at(index);
  EXPECT_EQ(host.file_type(), kFileTypeIndex);
  EXPECT_EQ(host.member_count(), 2);
  EXPECT_EQ(host.logical_end(), 255u);
  EXPECT_EQ(host.file_mode(), 2);
  // The second member's header lies at 2 * 64 = 128. A member has -1 as its member count and
  // 0xFFFFFFFF as its logical end; the file's real end stands in the host's header alone.
  const FileHeader second = ef::header_at(index, 128);
  EXPECT_EQ(second.member_number(), 2);
  EXPECT_EQ(second.member_count(), -1);
  EXPECT_EQ(second.key_length(), 6);
  EXPECT_EQ(second.logical_end(), 0xFFFFFFFFu);
}

// Five slots of 100 bytes whose second and fourth are deleted, linked as a rescan leaves them.
TEST(EngineFileBuilders, FixedFileChainRunsFromTheHighestDeletedRecordDown) {
  // The slots begin at 200, 300, 400, 500 and 600. The stale links 0xDEAD and 0xBEEF must not
  // survive the default link mode, which writes the chain anew.
  ef::FixedFile f;
  f.header = ef::fixed_data_header(100);
  f.records = {ef::text_record("A", 100), ef::deleted_record(100, 0xDEAD),
               ef::text_record("B", 100), ef::deleted_record(100, 0xBEEF),
               ef::text_record("C", 100)};
  f.trailing = ef::Bytes(50, 'x');
  const ef::Bytes file = ef::build_fixed_file(f);
  ASSERT_EQ(file.size(), 200u + 500u + 50u);
  const FileHeader h = ef::header_at(file);
  EXPECT_EQ(h.active_count(), 3);
  EXPECT_EQ(h.delete_chain(), 500u);
  // A link takes bytes 1 to 4 of its deleted record, hence 501 and 301; the lowest deleted record
  // holds 0, which ends the chain.
  EXPECT_EQ(load_u32_le(file.data() + 501), 300u);
  EXPECT_EQ(load_u32_le(file.data() + 301), 0u);
  // Both ends name the last byte of the last whole slot, 200 + 500 - 1, so the 50 trailing bytes
  // lie behind them.
  EXPECT_EQ(h.logical_end(), 699u);
  EXPECT_EQ(h.physical_end(), 699u);
  const ef::ChainWalk chain = ef::follow_delete_chain(file);
  EXPECT_TRUE(chain.complete);
  EXPECT_EQ(chain.positions, (std::vector<std::uint32_t>{500, 300}));
  EXPECT_EQ(ef::fixed_records(file).size(), 5u);

  // With the links as given, the builder keeps the records' own link bytes and takes the chain
  // head from delete_chain, which lets a fixture hold a broken chain.
  f.links = ef::ChainLinks::kAsGiven;
  f.delete_chain = 300;
  const ef::Bytes as_given = ef::build_fixed_file(f);
  EXPECT_EQ(load_u32_le(as_given.data() + 301), 0xDEADu);
  EXPECT_EQ(ef::header_at(as_given).delete_chain(), 300u);
  EXPECT_FALSE(ef::follow_delete_chain(as_given).complete);  // 0xDEAD lies outside the file
}

TEST(EngineFileBuilders, VariableFileAreasFollowTheHeaderArea) {
  ef::VariableFile f;
  f.header = ef::variable_data_header(256);
  f.areas = {ef::free_area(100), ef::free_area(50), ef::record_area("hello", 8)};
  f.fill_bytes = 20;
  const ef::Bytes file = ef::build_variable_file(f);
  const FileHeader h = ef::header_at(file);
  // Each area costs 6 bytes beyond its own length, so 100, 50 and 8 take 106, 56 and 14.
  EXPECT_EQ(h.logical_end(), 256u + 106u + 56u + 14u - 1u);
  EXPECT_EQ(h.physical_end(), h.logical_end() + 20u);
  EXPECT_EQ(file.size(), h.physical_end() + 1u);
  const ef::AreaWalk walk = ef::variable_areas(file);
  ASSERT_EQ(walk.areas.size(), 3u);
  // A position points behind those 6 bytes: 256 + 6 is 262, and 262 + 100 + 6 is 368.
  EXPECT_EQ(walk.areas[0].position, 262u);
  EXPECT_EQ(walk.areas[1].position, 368u);
  EXPECT_EQ(walk.areas[2].mark.used_length, 5);
  // The walk's end is a position too: one byte past the logical end, plus the 6 bytes of the mark
  // it stopped at.
  EXPECT_EQ(walk.end, h.logical_end() + 7u);  // the fill's 0xFFFF mark ends the walk
  EXPECT_EQ(ef::variable_record(file, walk.areas[2].position),
            (ef::Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The worked example of the parameter file, built from structs: counts derived, every layout
// read back by the reader into the same definitions.
TEST(EngineFileBuilders, ParameterFileFromStructs) {
  ef::ParameterFile p;
  p.start.buffer_count = 6;
  p.start.node_sectors = 2;
  ef::DataFileLine d;
  d.name = "CUST.DAT";
  d.record_length = 128;
  ef::IndexLine x;
  x.key_number = 1;
  x.name = "CUST.IDX";
  x.key_length = 10;
  x.duplicate_flag = 1;
  // The segments fill 4 + 2 = 6 of the 10 key bytes, and the reader accepts this for a key with
  // duplicate_flag 1. The member has no duplicates, and its one segment of 8 fills its key length.
  x.segments = {{0, 4, 0}, {10, 2, 0}};
  ef::MemberLine m;
  m.key_length = 8;
  m.segments = {{20, 8, 2}};
  x.members = {m};
  d.indexes = {x};
  p.data_files = {d};
  const ef::ParameterLines want = {
      {"6", "2", "2", "1"},
      {"0", "CUST.DAT", "128", "1024", "0", "2"},
      {"1", "CUST.IDX", "10", "0", "1", "1", "512", "0", "0", "32", "2"},
      {"0", "4", "0"},
      {"10", "2", "0"},
      {"2", "8", "0", "0", "0", "32", "1"},
      {"20", "8", "2"}};
  EXPECT_EQ(ef::parameter_lines(p), want);
  EXPECT_EQ(ef::parameter_text(p).substr(0, 36), "6 2 2 1\n0 CUST.DAT 128 1024 0 2\n1 CU");

  for (ef::Layout layout :
       {ef::Layout::kLinePerLine, ef::Layout::kOneLine, ef::Layout::kFieldPerLine}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const std::string text = ef::parameter_text(p, layout);
    EXPECT_EQ(text.back(), '\n');
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // One field per line gives 4 + 6 + 11 + 3 + 3 + 7 + 3 = 37 lines.
    EXPECT_EQ(lines, layout == ef::Layout::kLinePerLine ? 7u
                     : layout == ef::Layout::kOneLine   ? 1u
                                                        : 37u);

    test::FakePlatform os;
    os.files["P"] = test::FakePlatform::Bytes(text.begin(), text.end());
    Engine e(os);
    NodePool pool{e};
    RebuildContext r;
    // The stream is only read forward, so the calls below must follow the order of the text.
    // Start-up comes after the start line because it takes its buffer count and node sectors from
    // there; its 3 files cover the numbers 0 to 2.
    ParameterStream s{os, os.open_text("P")};
    StartLine start;
    ASSERT_EQ(read_start_line(e, r, s, start).code, kOk);
    ASSERT_EQ(start_engine_and_pool(pool, start.buffer_count, 3, start.node_sectors), kOk);
    DataFileLine data;
    IndexLine index;
    MemberLine member;
    ASSERT_EQ(read_data_file_line(e, r, s, data).code, kOk);
    ASSERT_EQ(read_index_line(e, r, s, data, 0, index).code, kOk);
    ASSERT_EQ(read_member_line(e, r, s, data, 1, 2, member).code, kOk);
    // The segments are looked up in the context by key number, not in the line structs.
    EXPECT_EQ(r.keys.by_number[1].segments[1].segment_position, 10);
    EXPECT_EQ(r.keys.by_number[2].segments[0].segment_mode, 2);
    // End of text here shows that the reader used up every field and the final newline in all
    // three layouts.
    EXPECT_EQ(os.text_getc(s.id), -1);
  }
}

}  // namespace
}  // namespace qv
