// tests/check/check_fixture.h: a small file set for the checker's tests, repaired by the real
// rebuild, and byte-poking helpers to damage it afterwards.
// The set: CUST.DAT, a fixed-length file of 20-byte records with deleted slots, indexed by
// CUST.IDX (host key: the 8-byte name, no duplicates; member 1: the 8-byte group, duplicates),
// and VAR.DAT, a variable-length file with free areas and an old index node, indexed by VAR.IDX
// (the 4-byte fixed part, duplicates). Nodes are 128 bytes, so the trees have several levels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv::test::checkfix {

using Bytes = std::vector<std::uint8_t>;
using FileMap = std::map<std::string, Bytes>;

inline constexpr std::uint16_t kRecordLength = 20;
inline constexpr int kFixedSlots = 40;
inline constexpr int kVariableRecords = 45;

inline std::string four_digits(int n) {
  std::string s = std::to_string(n);
  return std::string(4 - s.size(), '0') + s;
}

// The parameter file of the set as a struct, for tests that change a line.
inline qv::enginefile::ParameterFile set_parameters() {
  qv::enginefile::DataFileLine cust = data_file_line(
      0, "CUST.DAT", kRecordLength,
      {index_line(1, "CUST.IDX", 8, {{0, 8, 0}}, 0, {member_line(12, {{8, 8, 0}}, 1)})});
  qv::enginefile::DataFileLine var =
      data_file_line(3, "VAR.DAT", 4, {index_line(4, "VAR.IDX", 8, {{0, 4, 0}}, 1)});
  var.file_mode = 4;
  return test::parameter_file(6, 1, {cust, var});
}

inline std::string parameter_file() { return qv::enginefile::parameter_text(set_parameters()); }

// Slot i holds a deleted record when i % 7 == 3; the names are a permutation, so their keys do
// not ascend in file order, and the groups repeat.
inline Bytes fixed_file() {
  namespace ef = qv::enginefile;
  ef::FixedFile f;
  f.header = ef::fixed_data_header(kRecordLength);
  for (int i = 0; i < kFixedSlots; ++i) {
    if (i % 7 == 3) {
      f.records.push_back(ef::deleted_record(kRecordLength));
    } else {
      const std::string text = "N" + four_digits((i * 17) % kFixedSlots) + "AAA" + "GROUP-" +
                               std::to_string(i % 4) + " ";
      f.records.push_back(ef::text_record(text + "####", kRecordLength));
    }
  }
  return ef::build_fixed_file(f);
}

// Left open for update, so that the rebuild rescans it and builds its free-space index.
inline Bytes variable_file() {
  namespace ef = qv::enginefile;
  ef::VariableFile f;
  f.header = ef::variable_data_header(128, 4, 1024);
  f.header.set_update_flag(kUpdateFlagInProgress);
  for (int i = 0; i < kVariableRecords; ++i) {
    const std::string key = "K" + four_digits((i * 7) % kVariableRecords).substr(1);
    f.areas.push_back(ef::record_area(key + std::string(static_cast<std::size_t>(3 + i % 9), 'v'),
                                      static_cast<std::uint16_t>(16 + i % 5)));
    if (i % 2 == 1) f.areas.push_back(ef::free_area(static_cast<std::uint16_t>(10 + i)));
    if (i == 20) f.areas.push_back(ef::node_area(128));
  }
  f.fill_bytes = 200;
  return ef::build_variable_file(f);
}

inline FileMap unrepaired_set() {
  const std::string text = parameter_file();
  return FileMap{{"TABLEDEF.DAT", Bytes(text.begin(), text.end())},
                 {"CUST.DAT", fixed_file()},
                 {"VAR.DAT", variable_file()}};
}

// Every tree of the set, sound by the tree walker.
inline void expect_trees_sound(const FileMap& files) {
  FakePlatform os;
  Engine e(os);
  NodePool pool{e};
  struct Tree {
    const char* file;
    std::int16_t member;
  };
  for (const Tree& t :
       {Tree{"CUST.IDX", 0}, Tree{"CUST.IDX", 1}, Tree{"VAR.IDX", 0}, Tree{"VAR.DAT", 0}}) {
    SCOPED_TRACE(std::string(t.file) + " member " + std::to_string(t.member));
    ASSERT_EQ(files.count(t.file), 1u);
    const TreeWalk walk = walk_file_image(e, files.at(t.file), t.member);
    EXPECT_TRUE(walk.sound()) << walk.report();
    EXPECT_TRUE(walk.complete);
    EXPECT_GT(walk.stats.entries, 0u);
  }
}

// The set after a rebuild, run in process; proves every tree sound.
inline FileMap repaired_set() {
  FakePlatform os(unrepaired_set());
  const InProcessResult run = run_in_process(os);
  EXPECT_TRUE(run.exited);
  const std::string verdict = "\n\nEnd Of Rebuild.\n";
  EXPECT_EQ(os.console.substr(os.console.size() - verdict.size()), verdict) << os.console;
  expect_trees_sound(os.files);
  return os.files;
}

#ifdef QVAULT_REBUILD_BINARY
// The set written to `dir` and repaired there by the real rebuild, its trees proved sound.
inline void make_repaired_set(const TempDir& dir) {
  for (const auto& [name, bytes] : unrepaired_set()) dir.write(name, bytes);
  const ProgramResult rebuild = run_rebuild(dir);
  ASSERT_TRUE(rebuild.exited);
  ASSERT_EQ(rebuild.exit_status, 0);
  const std::string verdict = "\n\nEnd Of Rebuild.\n";
  ASSERT_EQ(rebuild.output.substr(rebuild.output.size() - verdict.size()), verdict);
  FileMap files;
  for (const std::string& name : dir.list()) files[name] = dir.read(name);
  expect_trees_sound(files);
}
#endif

// ---------------------------------------------------------------------------------------------
// Byte pokes.

inline FileHeader header_of(const Bytes& file, std::size_t offset = 0) {
  return qv::enginefile::header_at(file, offset);
}
inline void put_header(Bytes& file, const FileHeader& h, std::size_t offset = 0) {
  qv::enginefile::put_header(file, h, offset);
}

// Positions of the fixed-length file's slots, by kind.
inline std::uint32_t slot_position(int i) {
  return qv::enginefile::first_slot(kRecordLength) + static_cast<std::uint32_t>(i) * kRecordLength;
}

// The leftmost leaf of an index member: child 1 of every branch node from the root down. Entries
// of an index without duplicates, and branch entries, begin with their 4-byte child pointer.
inline std::uint32_t first_leaf(const Bytes& index, std::int16_t member = 0) {
  const FileHeader m = header_of(index, static_cast<std::size_t>(64 * member));
  std::uint32_t p = m.root_node();
  while (index[p + 12] == 0) p = load_u32_le(&index[p + 14]);
  return p;
}

}  // namespace qv::test::checkfix
