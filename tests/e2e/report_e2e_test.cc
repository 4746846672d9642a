// tests/e2e/report_e2e_test.cc: --report FILE and -q of the built qvault-rebuild, each in a fresh
// directory. The report is parsed back and held against the run's own console (the duplicates
// it rejected, the entries it counted, the verdict) and against the files; standard output and
// every data and index file are those of the same run without the options.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"
#include "tools/fixtures/parameter_lines.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;
using Json = nlohmann::json;
using ef::Bytes;

constexpr const char* kParams = "PARAMS.TXT";
constexpr std::uint16_t kLength = 8;

// Slots of D.DAT: keys of D.IX are bytes 0-1 (no duplicates), of E.IX bytes 2-3 (all distinct).
// Slots 2 and 5 repeat the keys of slots 0 and 1; slot 3 is deleted.
std::vector<std::string> slots() { return {"AAaa", "BBbb", "AAcc", "", "CCdd", "BBee"}; }

Bytes data_file() {
  ef::FixedFile f;
  f.header = ef::fixed_data_header(kLength);
  for (const std::string& s : slots()) {
    Bytes record = ef::text_record(s, kLength);
    if (s.empty()) record.assign(kLength, 0xFF);
    f.records.push_back(record);
  }
  return ef::build_fixed_file(f);
}

std::uint32_t position(int slot) { return ef::first_slot(kLength) + slot * kLength; }

std::string parameters(const std::string& data_name = "D.DAT") {
  ef::ParameterFile p;
  p.data_files = {data_file_line(0, data_name, kLength,
                                 {index_line(1, "D.IX", 2, {ef::SegmentLine{0, 2, 0}}),
                                  index_line(2, "E.IX", 2, {ef::SegmentLine{2, 2, 0}})})};
  return ef::parameter_text(p);
}

void make_set(const TempDir& dir, const std::string& data_name = "D.DAT") {
  dir.write(data_name, data_file());
  dir.write_text(kParams, parameters(data_name));
}

std::map<std::string, Bytes> files_of(const TempDir& dir, const std::string& leave_out = "") {
  std::map<std::string, Bytes> files;
  for (const std::string& name : dir.list()) {
    if (name != leave_out) files[name] = dir.read(name);
  }
  return files;
}

// The decimal numbers that stand right before each `after` in `text`, in order.
std::vector<std::string> numbers_before(const std::string& text, const std::string& after) {
  std::vector<std::string> found;
  for (std::size_t at = text.find(after); at != std::string::npos; at = text.find(after, at + 1)) {
    std::size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1])) != 0) --from;
    if (from < at) found.push_back(text.substr(from, at - from));
  }
  return found;
}

// The decimal numbers that stand right after each `before` in `text`, in order.
std::vector<std::string> numbers_after(const std::string& text, const std::string& before) {
  std::vector<std::string> found;
  for (std::size_t at = text.find(before); at != std::string::npos;
       at = text.find(before, at + 1)) {
    const std::size_t from = at + before.size();
    std::size_t to = from;
    while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to])) != 0) ++to;
    if (to > from) found.push_back(text.substr(from, to - from));
  }
  return found;
}

// What stands between the first '[' and the ']' after it, behind each `marker` in `text`.
std::vector<std::string> bracketed_after(const std::string& text, const std::string& marker) {
  std::vector<std::string> found;
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t open = text.find('[', at + marker.size());
    const std::size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close != std::string::npos) found.push_back(text.substr(open + 1, close - open - 1));
  }
  return found;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the program with `options` and then the same run without them on a copy made before;
// expects the same standard output and the same files (the report aside).
// `also` are options both runs take.
ProgramResult run_beside_plain(const TempDir& dir, const std::vector<std::string>& options,
                               const std::string& report = "",
                               const std::vector<std::string>& also = {}) {
  TempDir plain;
  for (const auto& [name, bytes] : files_of(dir, report)) plain.write(name, bytes);
  std::vector<std::string> args = also;
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(kParams);
  std::vector<std::string> plain_args = also;
  plain_args.push_back(kParams);
  const ProgramResult got = run_rebuild(dir, args);
  const ProgramResult expected = run_rebuild(plain, plain_args);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, expected.output);
  EXPECT_EQ(files_of(dir, report), files_of(plain));
  return got;
}

TEST(ReportE2eTest, TellsWhatEachRunFoundAndDid) {
  TempDir dir;
  make_set(dir);
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* data_action;
    const char* index_action;
  } kRuns[] = {
      // The data file is sound and the indexes missing: examined, and each index rebuilt.
      {"first", {}, "examined", "rebuilt"},
      // Everything is sound now: examined and kept.
      {"second", {}, "examined", "kept"},
      // The full repair: rescanned, and every index re-created without examination.
      {"forced", {"--force"}, "rescanned", "re-created"},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.what);
    const ProgramResult got =
        run_beside_plain(dir, {"--report", "run.json"}, "run.json", run.options);
    EXPECT_EQ(got.errors, "");
    const Json r = Json::parse(dir.read_text("run.json"));
    EXPECT_EQ(r["schema"], 1);
    EXPECT_EQ(r["version"], "4.3");
    EXPECT_EQ(r["parameter_file"], kParams);
    EXPECT_EQ(r["verdict"], ".");
    EXPECT_TRUE(r["seconds"].is_number());
    ASSERT_EQ(r["data_files"].size(), 1u);
    const Json& d = r["data_files"][0];
    EXPECT_EQ(d["name"], "D.DAT");
    EXPECT_EQ(d["action"], run.data_action);
    EXPECT_EQ(d["finished"], true);
    EXPECT_TRUE(d["seconds"].is_number());
    if (std::string(run.data_action) == "rescanned") {
      EXPECT_EQ(d["records"]["active"], 5);
      EXPECT_EQ(d["records"]["deleted"], 1);
      EXPECT_EQ(numbers_before(got.output, " active records"), std::vector<std::string>{"5"});
    } else {
      EXPECT_TRUE(d["records"]["deleted"].is_null());
    }
    ASSERT_EQ(d["indexes"].size(), 2u);
    const std::vector<std::string> entries = numbers_before(got.output, " entries)");
    const bool loaded = std::string(run.index_action) != "kept";
    EXPECT_EQ(entries.size(), loaded ? 2u : 0u);
    for (int i = 0; i < 2; ++i) {
      const Json& x = d["indexes"][i];
      EXPECT_EQ(x["name"], i == 0 ? "D.IX" : "E.IX");
      EXPECT_EQ(x["ordinal"], i + 1);
      EXPECT_EQ(x["of"], 2);
      EXPECT_EQ(x["action"], run.index_action);
      EXPECT_EQ(x["entries"], i == 0 ? 3 : 5);
      if (loaded) {
        EXPECT_EQ(std::to_string(x["entries"].get<long>()), entries[i]);
      }
    }
    // The duplicates as the console shows them, with the records they came from.
    const Json& rejected = d["indexes"][0]["duplicates_rejected"];
    const std::vector<std::string> shown = bracketed_after(got.output, "rejected for record key ");
    ASSERT_EQ(rejected.size(), shown.size());
    EXPECT_EQ(shown.size(), loaded ? 2u : 0u);
    for (std::size_t k = 0; k < shown.size(); ++k) {
      EXPECT_EQ(rejected[k]["key_hex"], shown[k]);
      EXPECT_EQ(rejected[k]["key"], k == 0 ? "AA" : "BB");
      EXPECT_EQ(rejected[k]["record_position"], position(k == 0 ? 2 : 5));
    }
    EXPECT_TRUE(d["indexes"][1]["duplicates_rejected"].empty());
    EXPECT_TRUE(check_consistent(dir, {kParams}));
  }
}

TEST(ReportE2eTest, AFailedRunReportsItsVerdict) {
  TempDir dir;
  make_set(dir);
  // The index named like its data file is refused before it is touched.
  ef::ParameterFile p;
  p.data_files = {data_file_line(0, "D.DAT", kLength,
                                 {index_line(1, "D.IX", 2, {ef::SegmentLine{0, 2, 0}}),
                                  index_line(2, "D.DAT", 2, {ef::SegmentLine{2, 2, 0}})})};
  dir.write_text(kParams, ef::parameter_text(p));
  const ProgramResult got = run_beside_plain(dir, {"--report", "run.json"}, "run.json");
  const std::vector<std::string> code = numbers_after(got.output, "Error Code ");
  const std::vector<std::string> file = numbers_after(got.output, "  File ");
  ASSERT_EQ(code.size(), 1u) << got.output;
  const Json r = Json::parse(dir.read_text("run.json"));
  EXPECT_EQ(r["verdict"]["code"], std::stoi(code[0]));
  EXPECT_EQ(r["verdict"]["file"], std::stoi(file[0]));
  const Json& indexes = r["data_files"][0]["indexes"];
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0]["action"], "rebuilt");
  EXPECT_EQ(indexes[0]["finished"], true);
  EXPECT_EQ(indexes[1]["name"], "D.DAT");
  EXPECT_EQ(indexes[1]["finished"], false);
  EXPECT_TRUE(indexes[1]["action"].is_null());
}

TEST(ReportE2eTest, AReportThatCannotBeWrittenLeavesTheRunAsItWas) {
  const struct {
    const char* report;
    const char* error;
  } kCases[] = {
      {"missing/run.json",
       "qvault-rebuild: the report missing/run.json was not written (missing/run.json.tmp: it "
       "cannot be created); the run and its verdict stand\n"},
      // A name of the run's own files is never written over.
      {"D.DAT",
       "qvault-rebuild: the report D.DAT was not written (it names a file of the run); the run "
       "and its verdict stand\n"},
      {kParams,
       "qvault-rebuild: the report PARAMS.TXT was not written (it names a file of the run); the "
       "run and its verdict stand\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.report);
    TempDir dir;
    make_set(dir);
    const ProgramResult got = run_beside_plain(dir, {"--report", c.report});
    EXPECT_EQ(got.errors, c.error);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"D.DAT", "D.IX", "E.IX", kParams}));
    EXPECT_TRUE(check_consistent(dir, {kParams}));
  }
}

TEST(ReportE2eTest, QuietPrintsTheVerdictAlone) {
  const struct {
    const char* option;
    const char* data_name;  // D.DAT is missing when the set names another
    const char* output;
  } kCases[] = {
      {"-q", "D.DAT", "End Of Rebuild.\n"},
      {"--quiet", "D.DAT", "End Of Rebuild.\n"},
      {"-q", "OTHER.DAT", "End Of Rebuild - Error Code 12  File 0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.data_name);
    TempDir dir;
    make_set(dir, c.data_name);
    if (std::string(c.data_name) != "D.DAT") {
      dir.write_text(kParams, parameters("D.DAT"));  // names D.DAT, which is not there
    }
    TempDir plain;
    for (const auto& [name, bytes] : files_of(dir)) plain.write(name, bytes);
    const ProgramResult got = run_rebuild(dir, {c.option, kParams});
    const ProgramResult loud = run_rebuild(plain, {kParams});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output, c.output);
    // The line of a data file that cannot be opened names the directory.
    EXPECT_EQ(replaced(got.errors, dir.path(), plain.path()), loud.errors);
    EXPECT_EQ(files_of(dir), files_of(plain));
    EXPECT_EQ(loud.output.substr(loud.output.size() - std::string(c.output).size() - 2),
              std::string("\n\n") + c.output);
    if (std::string(c.data_name) == "D.DAT") {
      EXPECT_TRUE(check_consistent(dir, {kParams}));
    }
  }
}

}  // namespace
}  // namespace qv::test
