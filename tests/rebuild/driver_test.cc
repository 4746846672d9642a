// The driver and the entry point, in process on the fake platform: the order of work, the stop at
// the first failure and what it reports, the record buffer's growth, the walk of index and member
// lines, and the banner and verdict.
#include "rebuild/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"
#include "tests/e2e/spine_scenario.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv {
namespace {

namespace ef = qv::enginefile;
namespace spine = qv::test::spine;

class DriverTest : public ::testing::Test {
 protected:
  void put_text(const std::string& name, const std::string& text) {
    os.files[name] = test::FakePlatform::Bytes(text.begin(), text.end());
  }
  void put_parameters(const ef::ParameterLines& lines,
                      ef::Layout layout = ef::Layout::kLinePerLine) {
    put_text("PARAM.DAT", ef::render(lines, layout));
  }
  void put_sound_set() {
    for (const auto& [name, bytes] : spine::sound_files()) os.files[name] = bytes;
  }
  Status run(const char* name = "PARAM.DAT") { return run_rebuild(pool, r, name); }
  void expect_verdict(Status code, std::int16_t file) {
    EXPECT_EQ(e.errors.rebuild_error, code);
    EXPECT_EQ(e.errors.rebuild_error_file, file);
  }

  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;
};

TEST_F(DriverTest, NoWorkAreaStopsBeforeTheParameterFileIsOpened) {
  put_text("PARAM.DAT", "6 0 2 0");
  os.fail_alloc_at = 1;
  EXPECT_NE(run(), kOk);
  expect_verdict(NO_WORK_AREA_ERR, 0);
  EXPECT_EQ(e.file_blocks, nullptr);
}

TEST_F(DriverTest, ParameterFileThatCannotBeOpened) {
  EXPECT_NE(run("MISSING.DAT"), kOk);
  expect_verdict(PARAMETER_FILE_ERR, 0);
  ASSERT_NE(r.work_area, nullptr);
  EXPECT_EQ(r.work_area_size, 32760);
}

TEST_F(DriverTest, ANameOf32CharactersIsRefusedNotCut) {
  const std::string name32(32, 'P');
  put_text(name32, "6 0 2 0");
  put_text(name32.substr(0, 31), "6 0 2 0");
  EXPECT_NE(run(name32.c_str()), kOk);
  expect_verdict(PARAMETER_FILE_ERR, 0);
  EXPECT_EQ(e.file_blocks, nullptr);  // neither file was read

  Engine fresh(os);

  NodePool fresh_pool{fresh};
  RebuildContext context;
  EXPECT_EQ(run_rebuild(fresh_pool, context, name32.substr(0, 31).c_str()), kOk);
  EXPECT_EQ(fresh.errors.rebuild_error, 0);
}

TEST_F(DriverTest, StartUpLineAndEngineStartUp) {
  const struct {
    const char* text;
    Status want;
  } cases[] = {
      {"6 0 2 0", kOk},  // a start-up line only: the engine starts, nothing else happens
      {"6 0 2", START_LINE_ERR},
      {"3 38 1 3", TOO_MANY_FILES_ERR},
      {"2 0 2 0", BAD_START_VALUES_ERR},
      {"3 0 0 0", BAD_START_VALUES_ERR},
      {"119 0 4 0", kOk},
      {"120 0 4 0", NO_ENGINE_MEMORY_ERR},  // 120 images of 548 bytes exceed 65535
      {"3 0 512 0", NO_ENGINE_MEMORY_ERR},  // an image size that 16 bits would wrap to 36
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::FakePlatform fake;
    fake.files["PARAM.DAT"] = test::FakePlatform::Bytes(c.text, c.text + std::strlen(c.text));
    Engine fresh(fake);
    NodePool fresh_pool{fresh};
    RebuildContext context;
    EXPECT_EQ(run_rebuild(fresh_pool, context, "PARAM.DAT"), c.want);
    EXPECT_EQ(fresh.errors.rebuild_error, c.want);
    EXPECT_EQ(fresh.errors.rebuild_error_file, 0);
    EXPECT_EQ(fresh.file_blocks != nullptr, c.want == kOk);
    EXPECT_EQ(fake.console, "");
  }
}

TEST_F(DriverTest, SoundSetIsWalkedAndKeptUnchanged) {
  put_sound_set();
  put_parameters(ef::parameter_lines(spine::sound_parameters()));
  const auto before = os.files;
  EXPECT_EQ(run(), kOk);
  expect_verdict(kOk, 5);  // the last step, NOTES.IDX's close, reports its file
  EXPECT_EQ(os.console, spine::sound_walk());
  EXPECT_EQ(os.files, before);
  EXPECT_EQ(e.file_count, 6);
  // Data and index file numbers are claimed; the member's (1) is not.
  const std::int16_t claimed[6] = {1, 0, 1, 1, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.file_number_taken[i], claimed[i]) << i;
  EXPECT_STREQ(r.used_names[0], "CUST.DAT");
  bool notes = false;
  for (int i = 0; i < r.used_name_count; ++i)
    notes = notes || std::strcmp(r.used_names[i], "NOTES.DAT") == 0;
  EXPECT_TRUE(notes);
  // The member's key is defined although the member was not rebuilt.
  EXPECT_EQ(r.keys.by_number[1].key_data_file, 2);
  EXPECT_EQ(r.keys.by_number[1].segments[0].segment_position, 20);
  EXPECT_EQ(r.keys.by_number[1].segments[1].segment_position, -1);
  EXPECT_EQ(r.record_buffer_size, 64);
  EXPECT_EQ(os.open_handles(), 0);
  // The set is sound: every index holds its records' keys.
  const check::Outcome check = test::check_in_process(os, {"PARAM.DAT"});
  EXPECT_EQ(check.status, check::kStatusConsistent);
  EXPECT_EQ(check.out,
            "CUST.DAT: consistent (fixed-length data file, 3 active records, 1 deleted record).\n"
            "CUST.IDX: consistent (index file, 3 entries).\n"
            "CUST.IDX member 1: consistent (index member, 3 entries).\n"
            "CUSTNAME.IDX: consistent (index file, 3 entries).\n"
            "NOTES.DAT: consistent (variable-length data file, 2 active records, 0 free areas, 0 "
            "index nodes).\n"
            "NOTES.IDX: consistent (index file, 2 entries).\n"
            "qvault-check: 6 files checked, consistent.\n");
}

void expect_same_definitions(const ParameterTables& a, const ParameterTables& b) {
  for (int k = 0; k < kMaxFileNumbers; ++k) {
    SCOPED_TRACE(k);
    const KeyDefinition& x = a.keys.by_number[k];
    const KeyDefinition& y = b.keys.by_number[k];
    EXPECT_EQ(x.key_data_file, y.key_data_file);
    EXPECT_EQ(x.null_key_flag, y.null_key_flag);
    EXPECT_EQ(x.null_key_char, y.null_key_char);
    for (int i = 0; i < kMaxSegments; ++i) {
      EXPECT_EQ(x.segments[i].segment_position, y.segments[i].segment_position);
      EXPECT_EQ(x.segments[i].segment_length, y.segments[i].segment_length);
      EXPECT_EQ(x.segments[i].segment_mode, y.segments[i].segment_mode);
    }
  }
}

TEST_F(DriverTest, LayoutDoesNotMatter) {
  put_sound_set();
  put_parameters(ef::parameter_lines(spine::sound_parameters()));
  ASSERT_EQ(run(), kOk);
  for (ef::Layout layout : {ef::Layout::kOneLine, ef::Layout::kFieldPerLine}) {
    SCOPED_TRACE(static_cast<int>(layout));
    test::FakePlatform fake;
    for (const auto& [name, bytes] : spine::sound_files()) fake.files[name] = bytes;
    const std::string text = ef::parameter_text(spine::sound_parameters(), layout);
    fake.files["PARAM.DAT"] = test::FakePlatform::Bytes(text.begin(), text.end());
    Engine other(fake);
    NodePool other_pool{other};
    RebuildContext context;
    EXPECT_EQ(run_rebuild(other_pool, context, "PARAM.DAT"), kOk);
    EXPECT_EQ(fake.console, os.console);
    EXPECT_EQ(other.errors.rebuild_error_file, e.errors.rebuild_error_file);
    expect_same_definitions(context, r);
    for (int i = 0; i < kMaxFileNumbers; ++i) {
      EXPECT_EQ(context.file_number_taken[i], r.file_number_taken[i]) << i;
    }
    EXPECT_TRUE(test::check_consistent(fake, {"PARAM.DAT"}));
  }
}

// Three data files of 100, 80 and 200 bytes, numbered 2, 0 and 1. The allocations of a run are
// the work area, the three blocks of start-up, then the record buffers: failing each in turn
// shows that the buffer is taken for 100 bytes, kept for 80 and replaced for 200, and that the
// failure names the line's position, not its file number.
TEST_F(DriverTest, RecordBufferGrowsOnlyWhenALongerRecordComes) {
  ef::ParameterFile p;
  const std::int32_t numbers[3] = {2, 0, 1};
  const std::uint16_t lengths[3] = {100, 80, 200};
  std::map<std::string, ef::Bytes> files;
  for (int i = 0; i < 3; ++i) {
    const ef::DataFileLine d =
        test::data_file_line(numbers[i], "D" + std::to_string(i) + ".DAT", lengths[i]);
    p.data_files.push_back(d);
    ef::FixedFile f;
    f.header = ef::fixed_data_header(lengths[i], 1024);
    f.records = {ef::text_record("RECORD", lengths[i])};
    files[d.name] = ef::build_fixed_file(f);
  }
  const ef::Bytes parameters = test::parameter_bytes(p);

  struct Outcome {
    Status code;
    std::int16_t file;
  };
  const Outcome want[] = {{NO_WORK_AREA_ERR, 0},     {NO_ENGINE_MEMORY_ERR, 0},
                          {NO_ENGINE_MEMORY_ERR, 0}, {NO_ENGINE_MEMORY_ERR, 0},
                          {NO_RECORD_BUFFER_ERR, 0}, {NO_RECORD_BUFFER_ERR, 2}};
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    test::FakePlatform fake(files);
    fake.files["PARAM.DAT"] = parameters;
    fake.fail_alloc_at = n;
    Engine fresh(fake);
    NodePool fresh_pool{fresh};
    RebuildContext context;
    const Status got = run_rebuild(fresh_pool, context, "PARAM.DAT");
    if (!fake.fired) {
      EXPECT_EQ(n, 7);  // exactly six allocations
      EXPECT_EQ(got, kOk);
      EXPECT_EQ(context.record_buffer_size, 200);
      ASSERT_NE(context.record_buffer, nullptr);
      EXPECT_EQ(context.record_buffer[199], 0);
      EXPECT_TRUE(test::check_consistent(fake, {"PARAM.DAT"}));
      break;
    }
    ASSERT_LE(n, 6);
    EXPECT_EQ(fresh.errors.rebuild_error, want[n - 1].code);
    EXPECT_EQ(fresh.errors.rebuild_error_file, want[n - 1].file);
  }
}

TEST_F(DriverTest, ARecordLengthOf0OnTheFirstDataFileLeavesNoBuffer) {
  ef::ParameterFile p;
  ef::DataFileLine d;
  d.name = "V.DAT";
  d.record_length = 0;
  d.file_mode = 4;
  p.data_files = {d};
  put_parameters(ef::parameter_lines(p));
  os.files["V.DAT"] =
      ef::build_variable_file({ef::variable_data_header(256, 0, 1024), {}, 0, {}, {}, {}});
  EXPECT_EQ(run(), kOk);
  expect_verdict(kOk, 0);
  EXPECT_EQ(r.record_buffer, nullptr);
  EXPECT_EQ(r.record_buffer_size, 0);
  EXPECT_TRUE(test::check_consistent(os, {"PARAM.DAT"}));
}

TEST_F(DriverTest, MemberLinesOfAKeptIndexAreReadAndChecked) {
  put_sound_set();
  ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
  lines[spine::kCustMemberLine][0] = "2";  // CUST.IDX is key 0: its member must be 1
  put_parameters(lines);
  const auto before = os.files;
  EXPECT_NE(run(), kOk);
  expect_verdict(MEMBER_KEY_NUMBER_ERR, 1);
  EXPECT_EQ(os.console, test::kept_data_file("CUST.DAT") + test::kept_index_file("CUST.IDX"));
  // The run stopped after its first examination. Its platform is not watched for changes here
  // (rebuild_main watches the program's), so nothing tells it that it changed no file, and its
  // marker stays for the next run.
  EXPECT_TRUE(os.files.erase("PARAM.DAT.rebuilding"));
  EXPECT_EQ(os.files, before);
}

// A member line in error under the second index file of a data file (its segments do not add up
// to its key length) ends the run with that line's parameter error, after the index files before
// it were examined, as the walk line by line would end it; whether more data files follow or
// not. The files are those two runs made with the line correct, so every file is kept and the
// run that stops changes nothing.
TEST(DriverWalk, ABadMemberLineOfTheSecondIndexFileEndsTheRunWithItsCode) {
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "the last data file" : "a data file before another");
    auto parameters = [&](std::int32_t member_segment_length) {
      ef::DataFileLine a = test::data_file_line(
          0, "A.DAT", 20,
          {test::index_line(1, "A1.IDX", 4, {{0, 4, 0}}),
           test::index_line(2, "A2.IDX", 4, {{4, 4, 0}}, 0,
                            {test::member_line(4, {{8, member_segment_length, 0}})})});
      ef::DataFileLine b = test::data_file_line(4, "B.DAT", 20);
      ef::ParameterFile p;
      p.data_files =
          last ? std::vector<ef::DataFileLine>{b, a} : std::vector<ef::DataFileLine>{a, b};
      return test::parameter_bytes(p);
    };
    std::map<std::string, ef::Bytes> files;
    for (const char* name : {"A.DAT", "B.DAT"}) {
      ef::FixedFile f;
      f.header = ef::fixed_data_header(20, 1024);
      f.records = {ef::text_record("AAAABBBBCCCC", 20), ef::text_record("DDDDEEEEFFFF", 20)};
      files[name] = ef::build_fixed_file(f);
    }
    files["PARAM.DAT"] = parameters(4);
    test::FakePlatform first(files);
    (void)test::run_in_process(first, {"PARAM.DAT"});
    ASSERT_TRUE(first.console.ends_with(test::run_verdict())) << first.console;
    ASSERT_TRUE(test::check_consistent(first, {"PARAM.DAT"}));
    // The second run stores the index lines' open modes in the indexes it keeps.
    test::FakePlatform second(first.files);
    (void)test::run_in_process(second, {"PARAM.DAT"});

    std::map<std::string, ef::Bytes> sound = second.files;
    sound["PARAM.DAT"] = parameters(3);
    test::FakePlatform os(sound);
    (void)test::run_in_process(os, {"PARAM.DAT"});
    const std::string group = test::kept_data_file("A.DAT") + test::kept_index_file("A1.IDX") +
                              test::kept_index_file("A2.IDX");
    EXPECT_EQ(os.console, test::run_preamble("PARAM.DAT") +
                              (last ? test::kept_data_file("B.DAT") + group : group) +
                              test::run_verdict(SEGMENT_LENGTH_ERR, 3));
    EXPECT_EQ(os.files, sound);
  }
}

// Two key positions, then an index line with three members: j becomes 4 and the next line read
// is the next data file line. A negative number of keys reads no index line at all.
TEST_F(DriverTest, TheNumberOfKeysBoundsTheIndexLines) {
  ef::ParameterFile p;
  ef::IndexLine x = test::index_line(1, "A.IDX", 4, {{0, 4, 0}});
  for (int k = 0; k < 3; ++k) x.members.push_back(test::member_line(2, {{4 + 2 * k, 2, 0}}));
  ef::DataFileLine a = test::data_file_line(0, "A.DAT", 20, {x});
  a.key_count = 2;
  ef::DataFileLine b = test::data_file_line(5, "B.DAT", 20);
  b.key_count = -1;
  ef::DataFileLine c = test::data_file_line(6, "C.DAT", 20);
  c.key_count = 0;
  p.data_files = {a, b, c};
  put_parameters(ef::parameter_lines(p));
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) {
    os.files[name] = ef::build_fixed_file(
        {ef::fixed_data_header(20, 1024), {}, {}, ef::ChainLinks::kRebuild, {}, {}, {}, {}});
  }
  os.files["A.IDX"] =
      ef::build_empty_index_file({256, {4, 0, 0}, {{2, 0, 0}, {2, 0, 0}, {2, 0, 0}}, 512, 0});

  EXPECT_EQ(run(), kOk);
  expect_verdict(kOk, 6);
  EXPECT_EQ(os.console, test::kept_data_file("A.DAT") + test::kept_index_file("A.IDX") +
                            test::kept_data_file("B.DAT") + test::kept_data_file("C.DAT"));
  EXPECT_EQ(r.keys.by_number[4].segments[0].segment_position, 8);  // the third member's
  EXPECT_TRUE(test::check_consistent(os, {"PARAM.DAT"}));
}

TEST_F(DriverTest, TheFirstFailingStepEndsTheRun) {
  put_sound_set();
  os.files.erase("CUST.DAT");
  put_parameters(ef::parameter_lines(spine::sound_parameters()));
  const auto before = os.files;
  EXPECT_NE(run(), kOk);
  expect_verdict(OPEN_FAILED_ERR, 2);
  EXPECT_EQ(os.console, "\n\nExamining data file CUST.DAT.");
  EXPECT_EQ(r.file_number_taken[0], 0);                 // no index line was read
  EXPECT_TRUE(os.files.erase("PARAM.DAT.rebuilding"));  // unwatched: the marker stays
  EXPECT_EQ(os.files, before);                          // and no index file touched
}

// A refused line of the second data file is reported where the walk reaches it: after the first
// data file was examined and its indexes built (CUST.IDX is missing, so it and its member are
// created and loaded), with the line's code and file in the parameter error registers and the
// verdict.
TEST_F(DriverTest, ALineOfALaterDataFileIsRefusedAfterTheEarlierOneIsBuilt) {
  std::map<std::string, ef::Bytes> files = spine::sound_files();
  files.erase("CUST.IDX");
  const std::string cust_only =
      ef::parameter_text(test::parameter_file(6, 2, {spine::cust_line()}));
  std::string walk;  // of the whole set, from these files
  {
    test::FakePlatform fake(files);
    fake.files["PARAM.DAT"] = test::parameter_bytes(spine::sound_parameters());
    Engine fresh(fake);
    NodePool fresh_pool{fresh};
    RebuildContext context;
    ASSERT_EQ(run_rebuild(fresh_pool, context, "PARAM.DAT"), kOk);
    walk = fake.console;
  }
  const std::string notes_index = test::kept_index_file("NOTES.IDX");
  const std::string notes = test::kept_data_file("NOTES.DAT") + notes_index;
  ASSERT_EQ(walk.substr(walk.size() - notes.size()), notes);
  const struct {
    const char* what;
    int line, field;
    const char* value;
    Status code;
    std::int16_t file;
    std::string printed;
  } cases[] = {
      {"data file line", spine::kNotesLine, 5, "7", TOO_MANY_KEYS_ERR, 4,
       walk.substr(0, walk.size() - notes.size())},
      {"index line", spine::kNotesIndexLine, 0, "6", FILE_NUMBER_RANGE_ERR, 6,
       walk.substr(0, walk.size() - notes_index.size())},
      {"segment line", spine::kNotesIndexLine + 1, 2, "32", SEGMENT_LINE_ERR, 5,
       walk.substr(0, walk.size() - notes_index.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakePlatform fake(files);
    ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
    lines[static_cast<std::size_t>(c.line)][static_cast<std::size_t>(c.field)] = c.value;
    const std::string text = ef::render(lines);
    fake.files["PARAM.DAT"] = test::FakePlatform::Bytes(text.begin(), text.end());
    fake.files["CUST.PAR"] = test::FakePlatform::Bytes(cust_only.begin(), cust_only.end());
    Engine fresh(fake);
    NodePool fresh_pool{fresh};
    RebuildContext context;
    EXPECT_EQ(run_rebuild(fresh_pool, context, "PARAM.DAT"), c.code);
    EXPECT_EQ(fresh.errors.rebuild_error, c.code);
    EXPECT_EQ(fresh.errors.rebuild_error_file, c.file);
    EXPECT_EQ(fresh.errors.parameter_error, c.code);
    EXPECT_EQ(fresh.errors.parameter_error_file, c.file);
    EXPECT_EQ(fake.console, c.printed);
    // The first data file's index files were built, and are sound.
    EXPECT_TRUE(fake.files.count("CUST.IDX") != 0);
    EXPECT_TRUE(test::check_consistent(fake, {"CUST.PAR"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The entry point.

TEST(EntryPoint, BannerNameAndVerdict) {
  const struct {
    std::vector<std::string> args;
    const char* shown;  // the name line, or none
    Status code;
  } cases[] = {
      {{}, nullptr, kOk},  // TABLEDEF.DAT exists
      {{"OTHER.DAT"}, "OTHER.DAT", PARAMETER_FILE_ERR},
      {{"TABLEDEF.DAT", "IGNORED.DAT"}, "TABLEDEF.DAT", kOk},  // only the first argument counts
      {{std::string(32, 'T')}, "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", PARAMETER_FILE_ERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    test::FakePlatform os;
    os.files["TABLEDEF.DAT"] = {'6', ' ', '0', ' ', '2', ' ', '0'};
    os.files[std::string(32, 'T')] = os.files["TABLEDEF.DAT"];
    const test::InProcessResult got = test::run_in_process(os, c.args);
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(os.console, test::run_preamble(c.shown) + test::run_verdict(c.code, 0));
  }
}

TEST(EntryPoint, FailuresEndWithTheCodeAndFile) {
  test::FakePlatform os;
  os.files["TABLEDEF.DAT"] = {'6', ' ', '0', ' ', '2', ' ', '1', ' ', '-', '2'};
  const test::InProcessResult got = test::run_in_process(os);
  EXPECT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, 0);
  // "-2" is the first field of the data file line; the line then ends: 106 with that number.
  EXPECT_EQ(os.console, test::run_preamble() + "\n\nEnd Of Rebuild - Error Code 106  File -2\n");
}

}  // namespace
}  // namespace qv
