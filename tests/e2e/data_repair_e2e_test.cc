// Data file repair end to end: the real program in a fresh directory, its whole console output
// and the bytes of every data file afterwards. Fixed-length files are compared with the file a
// repair must leave, byte for byte; variable-length files by their records, their areas and a
// walk of their free-space index. After every run that ends with "." the checker must find the
// files consistent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv {
namespace {

namespace ef = enginefile;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kData = "DATA.DAT";

struct Outcome {
  std::string output;
  std::string errors;  // standard error
  std::map<std::string, Bytes> files;
};

// One run of the program over the given files and parameter file (TABLEDEF.DAT, the default).
// A run that ends with "." must leave files that the checker finds consistent; its standard
// error must be `errors`.
Outcome run_over(const std::map<std::string, Bytes>& files, const std::string& parameters,
                 const std::string& errors = "") {
  test::TempDir dir;
  for (const auto& [name, bytes] : files) dir.write(name, bytes);
  dir.write_text("TABLEDEF.DAT", parameters);
  const test::ProgramResult run = test::run_rebuild(dir);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.errors, errors);
  if (run.output.ends_with(test::run_verdict())) {
    EXPECT_TRUE(test::check_consistent(dir));
  }
  Outcome out{run.output, run.errors, {}};
  for (const auto& [name, bytes] : files) out.files[name] = dir.read(name);
  return out;
}

// A parameter file with one data file line per file, no indexes.
std::string parameters_for(const std::vector<ef::DataFileLine>& lines,
                           std::int32_t node_sectors = 2) {
  return ef::parameter_text(test::parameter_file(4, node_sectors, lines));
}

ef::DataFileLine line(std::int32_t number, const char* name, std::int32_t record_length,
                      std::int32_t extension_size = 1024, std::int32_t mode = 0) {
  ef::DataFileLine l = test::data_file_line(number, name, record_length);
  l.extension_size = extension_size;
  l.file_mode = mode;
  return l;
}

// ---------------------------------------------------------------------------------------------
// Fixed-length data files.

// Slots by letter: 'a' active, 'd' deleted (stale link 0xDEADBEEF, fill 0x5A).
std::vector<Bytes> slots(std::uint16_t length, const std::string& kinds) {
  std::vector<Bytes> out;
  int n = 0;
  for (char k : kinds) {
    if (k == 'a') out.push_back(ef::text_record("RECORD " + std::to_string(n), length));
    if (k == 'd') out.push_back(ef::deleted_record(length, 0xDEADBEEF, 0x5A));
    ++n;
  }
  return out;
}

// The file as a repair leaves it: chain rebuilt, counts and ends consistent, flag clear.
Bytes repaired_fixed(std::uint16_t length, const std::string& kinds, const Bytes& trailing = {},
                     std::uint16_t extension_size = 1024) {
  ef::FixedFile f;
  f.header = ef::fixed_data_header(length, extension_size);
  f.header.set_addition_counter(77);
  f.records = slots(length, kinds);
  f.trailing = trailing;
  return ef::build_fixed_file(f);
}

// The same slots with a header damaged by `damage` and stale links, chain, count and ends.
Bytes damaged_fixed(std::uint16_t length, const std::string& kinds, void (*damage)(FileHeader&),
                    const Bytes& trailing = {}) {
  ef::FixedFile f;
  f.header = ef::fixed_data_header(length);
  f.header.set_addition_counter(77);
  f.records = slots(length, kinds);
  f.trailing = trailing;
  f.links = ef::ChainLinks::kAsGiven;
  f.delete_chain = 0x4444;
  f.active_count = 12345;
  f.logical_end = 0x10;
  f.physical_end = 0x99999;
  Bytes bytes = ef::build_fixed_file(f);
  FileHeader h = ef::header_at(bytes);
  damage(h);
  ef::put_header(bytes, h);
  return bytes;
}

void left_open(FileHeader& h) { h.set_update_flag(0xFF); }

// A sound file with update flag `flag` whose chain runs from the lower deleted slot (300) to the
// higher (500): a rescan links them the other way round, so a rescan would show in the bytes.
Bytes chained_upwards(std::uint8_t flag) {
  ef::FixedFile f;
  f.header = ef::fixed_data_header(100);
  f.header.set_addition_counter(77);
  f.header.set_update_flag(flag);
  f.records = {ef::text_record("RECORD 0", 100), ef::deleted_record(100, 500, 0x5A),
               ef::text_record("RECORD 2", 100), ef::deleted_record(100, 0, 0x5A),
               ef::text_record("RECORD 4", 100)};
  f.links = ef::ChainLinks::kAsGiven;
  f.delete_chain = 300;
  return ef::build_fixed_file(f);
}

struct FixedCase {
  const char* name;
  Bytes before;
  ef::DataFileLine line;
  std::string console;  // between the preamble and the verdict
  int error;            // the verdict's code (file 0)
  Bytes after;
  std::string errors = "";  // standard error
};

class FixedRepair : public ::testing::TestWithParam<FixedCase> {};

// What the run says of a data file whose kind is not the one its data file line gives: no OS
// reason, the program's own.
const std::string kFormatRefused =
    "qvault-rebuild: cannot open DATA.DAT (file 0): its variable-length bit differs from the "
    "parameter file's file mode. Correct the parameter file's line of that file and "
    "run again.\n";

TEST_P(FixedRepair, PrintsTheTranscriptAndLeavesTheRepairedFile) {
  const FixedCase& c = GetParam();
  const Outcome out = run_over({{kData, c.before}}, parameters_for({c.line}), c.errors);
  EXPECT_EQ(out.output, test::run_preamble() + c.console + test::run_verdict(c.error, 0));
  EXPECT_EQ(out.files.at(kData), c.after);
}

const Bytes kTrailing(50, 0x77);

INSTANTIATE_TEST_SUITE_P(
    Files, FixedRepair,
    ::testing::Values(
        FixedCase{"CleanFileIsLeftAlone", repaired_fixed(100, "adada"), line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\n\nNo data file rebuild necessary.",
                  0, repaired_fixed(100, "adada")},
        FixedCase{"SecondAndFourthSlotsDeleted", damaged_fixed(100, "adada", left_open),
                  line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File is corrupt (flag = -1)."
                  "\n\nRebuilding data file.\n"
                  "\nData file rebuild complete (700 bytes / 3 active records).",
                  0, repaired_fixed(100, "adada")},
        FixedCase{"TrailingPartialRecord", damaged_fixed(100, "adada", left_open, kTrailing),
                  line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File is corrupt (flag = -1)."
                  "\n\nRebuilding data file.\n"
                  "\nData file rebuild complete (700 bytes / 3 active records).",
                  0, repaired_fixed(100, "adada", kTrailing)},
        FixedCase{"NoWholeSlot", damaged_fixed(100, "", left_open, Bytes(99, 0x41)),
                  line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File is corrupt (flag = -1)."
                  "\n\nRebuilding data file.\n"
                  "\nData file rebuild complete (200 bytes / 0 active records).",
                  0, repaired_fixed(100, "", Bytes(99, 0x41))},
        FixedCase{"ThreeHundredRecords",
                  damaged_fixed(10, std::string(150, 'a') + std::string(150, 'd'), left_open),
                  line(0, kData, 10),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File is corrupt (flag = -1)."
                  "\n\nRebuilding data file.\n"
                  "dd"
                  "\nData file rebuild complete (3130 bytes / 150 active records).",
                  0, repaired_fixed(10, std::string(150, 'a') + std::string(150, 'd'))},
        FixedCase{"Compacted", chained_upwards('c'), line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File has been compacted. Associated indices must be rebuilt."
                  "\n\nNo data file rebuild necessary.",
                  0,
                  // Only the flag is cleared; the chain keeps its order (no rescan).
                  chained_upwards(0)},
        // The header says 80, the parameter file 100: the file is scanned with 100.
        FixedCase{"RecordLengthDiffers",
                  damaged_fixed(100, "adada", [](FileHeader& h) { h.set_record_length(80); }),
                  line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\n\nRebuilding data file.\n"
                  "\nData file rebuild complete (700 bytes / 3 active records).",
                  0, repaired_fixed(100, "adada"),
                  // Standard error names the file and both lengths before it is re-laid.
                  "qvault-rebuild: DATA.DAT (file 0): its header gives records of 80 bytes, the "
                  "parameter file 100; the file is re-laid with records of 100 bytes.\n"},
        FixedCase{"ExtensionSizeDiffersOnly", repaired_fixed(100, "adada"),
                  line(0, kData, 100, 2048),
                  "\n\nExamining data file DATA.DAT."
                  "\n\nNo data file rebuild necessary.",
                  0, repaired_fixed(100, "adada", {}, 2048)},
        FixedCase{"VariableBitMismatch", damaged_fixed(100, "adada", left_open),
                  line(0, kData, 100, 1024, 4),
                  "\n\nExamining data file DATA.DAT."
                  "\nData File is corrupt (flag = -1).",
                  122, damaged_fixed(100, "adada", left_open), kFormatRefused},
        // Stamp 79 carries no mode: the header's variable-length bit is not believed.
        FixedCase{"Stamp79IsReadWithoutItsMode",
                  damaged_fixed(100, "adada",
                                [](FileHeader& h) {
                                  h.set_header_version(79);
                                  h.set_file_mode(4);
                                }),
                  line(0, kData, 100, 1024, 4), "\n\nExamining data file DATA.DAT.", 122,
                  damaged_fixed(100, "adada",
                                [](FileHeader& h) {
                                  h.set_header_version(79);
                                  h.set_file_mode(4);
                                }),
                  kFormatRefused},
        FixedCase{"Stamp79FixedFileIsRescanned",
                  damaged_fixed(100, "adada",
                                [](FileHeader& h) {
                                  h.set_header_version(79);
                                  h.set_node_size(1024);
                                  h.set_key_length(9);
                                  h.set_member_count(3);
                                }),
                  line(0, kData, 100),
                  "\n\nExamining data file DATA.DAT."
                  "\n\nRebuilding data file.\n"
                  "\nData file rebuild complete (700 bytes / 3 active records).",
                  0, repaired_fixed(100, "adada")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataRepairE2E, OlderStampOfTheFirstFileRescansAllThree) {
  Bytes old = repaired_fixed(100, "adada");
  FileHeader h = ef::header_at(old);
  h.set_header_version(96);
  ef::put_header(old, h);
  const Bytes clean = repaired_fixed(100, "adada");
  const Outcome out = run_over(
      {{"A.DAT", old}, {"B.DAT", clean}, {"C.DAT", clean}},
      parameters_for({line(0, "A.DAT", 100), line(1, "B.DAT", 100), line(2, "C.DAT", 100)}));
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file A.DAT."
                            "\n\nRebuilding data file.\n"
                            "\nData file rebuild complete (700 bytes / 3 active records)."
                            "\n\nExamining data file B.DAT."
                            "\n\nRebuilding data file.\n"
                            "\nData file rebuild complete (700 bytes / 3 active records)."
                            "\n\nExamining data file C.DAT."
                            "\n\nRebuilding data file.\n"
                            "\nData file rebuild complete (700 bytes / 3 active records)." +
                            test::run_verdict());
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) EXPECT_EQ(out.files.at(name), clean);
}

// ---------------------------------------------------------------------------------------------
// Variable-length data files.

struct FreeArea {
  std::uint32_t position;
  std::uint16_t length;
};

// Records a repair must keep: active areas with data, by position.
std::map<std::uint32_t, Bytes> records_of(const Bytes& file) {
  std::map<std::uint32_t, Bytes> out;
  for (const ef::AreaAt& a : ef::variable_areas(file).areas) {
    if (a.mark.mark == kMarkActive && a.mark.used_length != 0) {
      out[a.position] = ef::bytes_at(file, a.position - 6, a.mark.area_length + 6u);
    }
  }
  return out;
}

// The repaired file: clean header, the free areas expected and no other, every record of the
// damaged file untouched, the areas tiling the file up to logical_end, and a sound free-space
// index holding exactly one key per free area. Behind `data_end` (the end of the damaged file's
// areas) free areas may follow: the nodes of an index whose building an earlier run abandoned.
// Returns the number of index nodes walked.
std::uint32_t expect_repaired_variable(const Bytes& before, const Bytes& after,
                                       const std::vector<FreeArea>& free,
                                       std::uint32_t data_end = 0xFFFFFFFF) {
  const FileHeader h = ef::header_at(after);
  EXPECT_EQ(h.update_flag(), 0);
  EXPECT_EQ(h.header_version(), 97);
  for (const auto& [position, bytes] : records_of(before)) {
    EXPECT_EQ(ef::bytes_at(after, position - 6, bytes.size()), bytes) << "record at " << position;
  }
  const ef::AreaWalk areas = ef::variable_areas(after);
  EXPECT_EQ(areas.end, h.logical_end() + 7);
  std::vector<std::pair<std::uint16_t, std::uint32_t>> found, found_in_data;
  for (const ef::AreaAt& a : areas.areas) {
    if (a.mark.mark != kMarkFree) continue;
    found.emplace_back(a.mark.area_length, a.position);
    if (a.position <= data_end) found_in_data.emplace_back(a.mark.area_length, a.position);
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> want;
  for (const FreeArea& a : free) want.emplace_back(a.length, a.position);
  EXPECT_EQ(found_in_data, want);
  EXPECT_EQ(h.active_count(), static_cast<std::int32_t>(found.size()));

  std::sort(found.begin(), found.end());
  std::vector<std::pair<Bytes, std::uint32_t>> want_keys, keys;
  for (const auto& [length, position] : found) {
    Bytes k(6);
    build_space_key(k.data(), length, position);
    want_keys.emplace_back(k, position);
  }
  test::FakePlatform os;
  Engine e(os);
  const TreeWalk walk =
      walk_file_image(e, after, 0, [&](const std::uint8_t* key, std::uint32_t position) {
        keys.emplace_back(Bytes(key, key + 6), position);
      });
  EXPECT_TRUE(walk.sound()) << walk.report();
  EXPECT_EQ(keys, want_keys);
  return walk.stats.nodes;
}

ef::VariableFile flagged_variable(std::vector<ef::Area> areas, std::uint16_t node_size = 256) {
  ef::VariableFile f;
  f.header = ef::variable_data_header(node_size, 0, 256);
  f.header.set_update_flag(0xFF);
  f.header.set_root_node(0x9999);
  f.header.set_active_count(17);
  f.areas = std::move(areas);
  return f;
}

struct VariableCase {
  const char* name;
  ef::VariableFile before;
  std::string progress;  // the "d" marks between the rebuild lines
  std::vector<FreeArea> free;
  std::uint32_t data_end;  // the last byte of the areas the first pass walked
};

class VariableRepair : public ::testing::TestWithParam<VariableCase> {};

TEST_P(VariableRepair, MergesIndexesAndReportsTheSizeWithTheNewIndex) {
  const VariableCase& c = GetParam();
  const Bytes before = ef::build_variable_file(c.before);
  const Outcome out = run_over({{kData, before}}, parameters_for({line(0, kData, 0, 256, 4)}));
  const Bytes& after = out.files.at(kData);
  const std::uint32_t nodes = expect_repaired_variable(before, after, c.free);
  // The new index's nodes follow the data, 256 + 6 bytes each.
  const std::uint32_t size = c.data_end + 1 + nodes * 262;
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file DATA.DAT."
                            "\nData File is corrupt (flag = -1)."
                            "\n\nRebuilding data file.\n" +
                            c.progress + "\nData file rebuild complete (" + std::to_string(size) +
                            " bytes)." + test::run_verdict());
  EXPECT_EQ(ef::header_at(after).logical_end(), size - 1);
}

ef::Area text_area(const char* text, std::uint16_t area_length = 0) {
  return ef::record_area(std::string(text), area_length);
}

std::vector<ef::Area> alternating(int pairs) {
  std::vector<ef::Area> out;
  for (int i = 0; i < pairs; ++i) {
    out.push_back(ef::free_area(10));
    out.push_back(text_area("0123456789"));
  }
  return out;
}

std::vector<FreeArea> alternating_free(int pairs) {
  std::vector<FreeArea> out;
  for (int i = 0; i < pairs; ++i) out.push_back({262u + 32u * static_cast<std::uint32_t>(i), 10});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VariableRepair,
    ::testing::Values(
        // Node size 256: free areas of 100 at 262 and of 50 at 368 become one of 156.
        VariableCase{"TwoFreeAreasMerge",
                     flagged_variable({ef::free_area(100), ef::free_area(50)}),
                     "",
                     {{262, 156}},
                     417},
        VariableCase{"FreeOldNodeFree",
                     flagged_variable({ef::free_area(100), ef::node_area(256), ef::free_area(50)}),
                     "",
                     {{262, 418}},
                     679},
        VariableCase{"EmptyRecordBetweenFreeAreas",
                     flagged_variable({ef::free_area(100), ef::raw_area(kMarkActive, 40, 0),
                                       ef::free_area(50)}),
                     "",
                     {{262, 202}},
                     463},
        VariableCase{
            "RecordBetweenFreeAreas",
            flagged_variable({ef::free_area(100), text_area("ten bytes!", 40), ef::free_area(50)}),
            "",
            {{262, 100}, {414, 50}},
            463},
        // One count over both passes: 256 in the first pass, 512 in the second.
        VariableCase{"ThreeHundredAreas", flagged_variable(alternating(150)), "dd",
                     alternating_free(150), 5055}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataRepairE2E, DataEndingInExtensionFillEndsAtTheFill) {
  ef::VariableFile f = flagged_variable({text_area("record one"), ef::free_area(20)});
  f.fill_bytes = 700;
  const Bytes before = ef::build_variable_file(f);
  const Outcome out = run_over({{kData, before}}, parameters_for({line(0, kData, 0, 256, 4)}));
  const Bytes& after = out.files.at(kData);
  EXPECT_EQ(expect_repaired_variable(before, after, {{278, 20}}), 1u);
  // The data ends at 297; the one node (262 bytes) follows it over the fill.
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file DATA.DAT."
                            "\nData File is corrupt (flag = -1)."
                            "\n\nRebuilding data file.\n"
                            "\nData file rebuild complete (560 bytes)." +
                            test::run_verdict());
  // The rest of the fill is still there, behind the new end.
  EXPECT_EQ(ef::bytes_at(after, 560, before.size() - 560), Bytes(before.size() - 560, 0xFF));
}

// The first bytes of a file, read without reading the rest of it.
Bytes first_bytes(const std::string& path, std::size_t count) {
  Bytes bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// A fixed-length file zero-extended to 3 GiB (sparse, as truncate(1) leaves it): no position
// reaches its bytes from 2 GiB on. Every run stops on it with 39 before it has changed anything,
// a forced one too (a rescan would have taken the zeros for some 100,000,000 records), so the run
// takes its marker away again; the checker names the true size and what a rescan would take.
TEST(DataRepairE2E, AFileLongerThanAnyPositionIsRefusedUntouched) {
  test::TempDir dir;
  ef::FixedFile f;
  f.header = ef::fixed_data_header(32, 1024);
  f.header.set_update_flag(kUpdateFlagInProgress);
  for (const char* text : {"first record", "second record", "third record"}) {
    f.records.push_back(ef::text_record(text, 32));
  }
  const Bytes before = ef::build_fixed_file(f);
  dir.write(kData, before);
  constexpr long long kSize = 3LL << 30;
  ASSERT_EQ(::truncate(dir.file(kData).c_str(), kSize), 0);
  dir.write_text("TABLEDEF.DAT", parameters_for({line(0, kData, 32)}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : args[0]);
    EXPECT_EQ(test::run_rebuild_output(
                  dir, args,
                  "qvault-rebuild: cannot open DATA.DAT (file 0): it is longer than 2147483648 "
                  "bytes, which no position reaches. Split the data or the set: the engine has "
                  "32-bit positions and 40 file numbers.\n"),
              test::run_preamble() + "\n\nExamining data file DATA.DAT." +
                  test::run_verdict(FILE_TOO_LARGE_ERR, 0));
    struct stat st;
    ASSERT_EQ(::stat(dir.file(kData).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    Bytes expected = before;
    expected.resize(before.size() + 4096, 0);
    EXPECT_EQ(first_bytes(dir.file(kData), expected.size()), expected);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{kData, "TABLEDEF.DAT"}));
  }
  const test::ProgramResult check = test::run_check(dir);
  EXPECT_EQ(check.exit_status, 1);
  const std::string advice =
      " qvault-rebuild stops on this file with error 39 and changes nothing. If nothing behind "
      "its physical end holds records (a file extended by other means), cut it to 224 bytes "
      "(truncate -s 224 DATA.DAT); otherwise salvage it with qvault-salvage TABLEDEF.DAT "
      "DATA.DAT.salvaged (docs/salvage.md).\n";
  EXPECT_EQ(check.output,
            "DATA.DAT: is 3221225472 bytes long; positions reach 2147483647, so no run can use the "
            "bytes from 2147483648 on." +
                advice + "DATA.DAT: was not closed after a change (update flag 0xff)." + advice +
                "DATA.DAT: 2147483424 bytes from position 224 on, behind the record slots up to "
                "the logical end, would make 67108857 more record slots of 32 bytes, which a "
                "rescan takes for records." +
                advice +
                "DATA.DAT: 3 findings (fixed-length data file, 3 active records, 0 deleted "
                "records).\n"
                "qvault-check: 1 file checked, 3 findings.\n");
  EXPECT_EQ(check.errors, "");
}

TEST(DataRepairE2E, Stamp95FileGetsItsGeometry) {
  ef::VariableFile f = flagged_variable({ef::free_area(100), ef::free_area(50)});
  f.header.set_header_version(95);
  f.header.set_update_flag(0);
  f.header.set_leaf_max_keys(40);
  f.header.set_branch_byte_limit(7);
  f.header.set_leaf_byte_limit(7);
  f.header.set_branch_max_keys(1);
  const Bytes before = ef::build_variable_file(f);
  const Outcome out = run_over({{kData, before}}, parameters_for({line(0, kData, 0, 256, 4)}));
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file DATA.DAT."
                            "\n\nRebuilding data file.\n"
                            "\nData file rebuild complete (680 bytes)." +
                            test::run_verdict());
  const FileHeader h = ef::header_at(out.files.at(kData));
  EXPECT_EQ(h.header_version(), 97);
  EXPECT_EQ(h.branch_byte_limit(), 242);
  EXPECT_EQ(h.branch_max_keys(), 24);
  EXPECT_EQ(h.leaf_max_keys(), 40);
  EXPECT_EQ(h.leaf_byte_limit(), 234);
  expect_repaired_variable(before, out.files.at(kData), {{262, 156}});
}

// Stops with an error: the run ends with the verdict and the file keeps update_flag 0xFF; nothing
// behind the place of the stop has changed.
struct StopCase {
  const char* name;
  ef::VariableFile before;
  std::int32_t node_sectors;
  int error;
  std::string errors;  // standard error: why the run stopped
};

class VariableStop : public ::testing::TestWithParam<StopCase> {};

// What the run says when it stops on the node size of a variable-length file's free-space index.
const std::string kNodeSizeRefused =
    "qvault-rebuild: cannot open DATA.DAT (file 0): its node size is one the engine cannot "
    "use (above the parameter file's node sectors, or damaged). Raise node sectors or "
    "shorten the key, or use another key type, in the parameter file.\n";

TEST_P(VariableStop, EndsWithTheErrorAndLeavesTheFileFlagged) {
  const StopCase& c = GetParam();
  const Bytes before = ef::build_variable_file(c.before);
  const Outcome out = run_over(
      {{kData, before}}, parameters_for({line(0, kData, 0, 256, 4)}, c.node_sectors), c.errors);
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file DATA.DAT."
                            "\nData File is corrupt (flag = -1)."
                            "\n\nRebuilding data file.\n" +
                            test::run_verdict(c.error, 0));
  const Bytes& after = out.files.at(kData);
  EXPECT_EQ(ef::header_at(after).update_flag(), 0xFF);
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [position, bytes] : records_of(before)) {
    EXPECT_EQ(ef::bytes_at(after, position - 6, bytes.size()), bytes) << "record at " << position;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, VariableStop,
    ::testing::Values(
        StopCase{"OldNodeOfAnotherLength",
                 flagged_variable({ef::free_area(10), ef::raw_area(kMarkNode, 255, 255),
                                   text_area("kept")}),
                 2, 40, kNodeSizeRefused},
        // Records behind a damaged mark: no node may be placed over them.
        StopCase{
            "DamagedMarkWithRecordsBehindIt",
            flagged_variable({text_area("first"), ef::free_area(30), ef::raw_area(0x4141, 12, 0),
                              text_area("behind the damage"), ef::free_area(40)}),
            2, 123,
            "qvault-rebuild: cannot read DATA.DAT (file 0): a record mark is damaged, or a record "
            "runs past the end of the file. Copy every readable record into a new directory with "
            "qvault-salvage TABLEDEF.DAT DATA.DAT.salvaged, then run qvault-rebuild there.\n"},
        StopCase{"NodeSizeBelow64", flagged_variable({ef::free_area(10), text_area("x")}, 48), 2,
                 40, kNodeSizeRefused},
        StopCase{"NodeSizeAboveTheEngines", flagged_variable({ef::free_area(10)}, 512), 2, 40,
                 kNodeSizeRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataRepairE2E, NodeSize32EndsTheProgramWithKminErr) {
  const Bytes before =
      ef::build_variable_file(flagged_variable({ef::free_area(10), text_area("rec")}, 32));
  const Outcome out = run_over({{kData, before}}, parameters_for({line(0, kData, 0, 256, 4)}));
  EXPECT_EQ(out.output, test::run_preamble() +
                            "\n\nExamining data file DATA.DAT."
                            "\nData File is corrupt (flag = -1)."
                            "\n\nRebuilding data file.\n"
                            "\n\nKey length too long for node size. (KMIN_ERR)");
  // Only the header has changed: written before the rescan, with the flag set.
  const Bytes& after = out.files.at(kData);
  EXPECT_EQ(Bytes(after.begin() + kFileHeaderSize, after.end()),
            Bytes(before.begin() + kFileHeaderSize, before.end()));
  EXPECT_EQ(ef::header_at(after).update_flag(), 0xFF);
}

// The KMIN_ERR stop ends the program without a verdict: status 0, or 1 with --exit-status, and
// the same output either way.
TEST(DataRepairE2E, TheKminStopExitsFailingWhenAsked) {
  const Bytes before =
      ef::build_variable_file(flagged_variable({ef::free_area(10), text_area("rec")}, 32));
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "--exit-status" : "plain");
    test::TempDir dir;
    dir.write(kData, before);
    dir.write_text("TABLEDEF.DAT", parameters_for({line(0, kData, 0, 256, 4)}));
    const test::ProgramResult got = test::run_rebuild(
        dir, asked ? std::vector<std::string>{"--exit-status"} : std::vector<std::string>{});
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, asked ? 1 : 0);
    EXPECT_EQ(got.output, test::run_preamble() +
                              "\n\nExamining data file DATA.DAT."
                              "\nData File is corrupt (flag = -1)."
                              "\n\nRebuilding data file.\n"
                              "\n\nKey length too long for node size. (KMIN_ERR)");
    EXPECT_EQ(got.errors, "");
  }
}

// ---------------------------------------------------------------------------------------------
// A run that stops part-way, at any change it makes, is completed by the next run.

TEST(DataRepairE2E, NextRunCompletesARepairStoppedAtAnyChange) {
  const Bytes fixed = damaged_fixed(20, "adaaddaada", left_open);
  ef::VariableFile v =
      flagged_variable({ef::free_area(100), ef::node_area(256), text_area("one"), ef::free_area(50),
                        ef::raw_area(kMarkActive, 9, 0), ef::free_area(20), text_area("two")});
  v.header.set_extension_size(1024);
  const Bytes variable = ef::build_variable_file(v);
  const std::string parameters =
      parameters_for({line(0, "FIXED.DAT", 20), line(1, "VAR.DAT", 0, 1024, 4)});
  const std::map<std::string, Bytes> damaged = {
      {"FIXED.DAT", fixed},
      {"VAR.DAT", variable},
      {"TABLEDEF.DAT", Bytes(parameters.begin(), parameters.end())}};
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    test::FakePlatform first(damaged);
    first.crash_at_change = n;
    const test::InProcessResult stopped = test::run_in_process(first);
    if (!stopped.crashed) {
      EXPECT_TRUE(first.console.ends_with(test::run_verdict()));
      EXPECT_TRUE(test::check_consistent(first));
      break;
    }
    test::FakePlatform second(first.files);
    const test::InProcessResult again = test::run_in_process(second);
    EXPECT_TRUE(again.exited);
    EXPECT_TRUE(second.console.ends_with(test::run_verdict())) << second.console;
    EXPECT_TRUE(test::check_consistent(second));
    EXPECT_EQ(second.files["FIXED.DAT"], repaired_fixed(20, "adaaddaada"));
    // The old node joins the free area before it; the empty record and the free area behind it
    // join the free area of 50.
    expect_repaired_variable(variable, second.files["VAR.DAT"],
                             {{262, 100 + 6 + 256}, {639, 50 + 6 + 9 + 6 + 20}}, 738);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv
