// The run marker through the built program, in a fresh directory: a complete run leaves none; a
// run that stops leaves it next to the parameter file; the run after it repairs every file, with
// the whole console output compared, and removes it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/spine_scenario.h"
#include "tests/reliability/scenario.h"
#include "tests/support/run_program.h"

namespace qv::test::reliability {
namespace {

constexpr const char* kSpineParameters = "PARAM.DAT";
constexpr const char* kSpineMarker = "PARAM.DAT.rebuilding";

// The sound spine set, repaired from the start because a marker says an earlier run stopped:
// both data files rescanned, every index re-created.
std::string forced_spine_walk() {
  return "\n\nExamining data file CUST.DAT."
         "\n\nRebuilding data file.\n"
         "\nData file rebuild complete (384 bytes / 3 active records)."
         "\n\nExamining index file CUST.IDX."
         "\n\nRebuilding index file with Batch Size = 2046.\n B1 "
         "\nIndex file rebuild complete (3 entries)."
         "\n\nRebuilding additional index #1 with Batch Size = 2339.\n B1 "
         "\nAdditional index member rebuild complete (3 entries)."
         "\n\nExamining index file CUSTNAME.IDX."
         "\n\nRebuilding index file with Batch Size = 1819.\n B1 "
         "\nIndex file rebuild complete (3 entries)."
         "\n\nExamining data file NOTES.DAT."
         "\n\nRebuilding data file.\n"
         "\nData file rebuild complete (329 bytes)."
         "\n\nExamining index file NOTES.IDX."
         "\n\nRebuilding index file with Batch Size = 2729.\n B1 "
         "\nIndex file rebuild complete (2 entries).";
}

class MarkerRun : public ::testing::Test {
 protected:
  // Runs the program: exit status 0 and `errors` on standard error (nothing unless given).
  std::string run(const std::vector<std::string>& args, const std::string& errors = "") {
    return run_rebuild_output(dir, args, errors);
  }
  // The line of a run that stops at NOTES.DAT (file 4), which is not there.
  static constexpr const char* kNotesMissing =
      "qvault-rebuild: cannot open NOTES.DAT (file 4): No such file or directory. Run in the "
      "directory that holds the files and give them read and write permission, or restore a "
      "missing data file from a backup.\n";
  void put_spine_set() {
    for (const auto& [name, bytes] : spine::sound_files()) dir.write(name, bytes);
    dir.write_text(kSpineParameters, ef::parameter_text(spine::sound_parameters()));
  }
  Files spine_files() const {
    Files files;
    for (const std::string& name : dir.list()) files[name] = dir.read(name);
    return files;
  }
  // The checker over the spine set as the directory holds it.
  std::string spine_findings() const {
    FakePlatform os(spine_files());
    const check::Report report = check::run_check(os, kSpineParameters);
    return report.status == check::kStatusConsistent ? "" : check::render_text(report, false);
  }

  TempDir dir;
};

TEST_F(MarkerRun, ACompleteRunLeavesNone) {
  for (const auto& [name, bytes] : reference_files()) dir.write(name, bytes);
  FakePlatform in_process(reference_files());
  (void)run_in_process(in_process, {kParameterFile});

  // The same program on the real platform prints what it prints in process.
  EXPECT_EQ(run({kParameterFile}), in_process.console);
  const std::set<std::string> named = named_files();
  const std::vector<std::string> names(named.begin(), named.end());
  EXPECT_EQ(dir.list(), names);
  Files left;
  for (const std::string& name : names) left[name] = dir.read(name);
  EXPECT_EQ(check_findings(left), "");
}

TEST_F(MarkerRun, AMarkerLeftBehindMakesTheRunRepairEverything) {
  put_spine_set();
  dir.write_text(kSpineMarker, "");
  EXPECT_EQ(run({kSpineParameters}),
            run_preamble(kSpineParameters) + forced_spine_walk() + run_verdict());
  EXPECT_FALSE(dir.exists(kSpineMarker));
  EXPECT_EQ(spine_findings(), "");
  // And the next run finds nothing to do.
  EXPECT_EQ(run({kSpineParameters}),
            run_preamble(kSpineParameters) + spine::sound_walk() + run_verdict());
}

// CUST.DAT left open for update: a run rescans it, and so changes it, before it reaches NOTES.DAT.
void leave_cust_open(const TempDir& dir, const std::string& name = "CUST.DAT") {
  ef::Bytes cust = dir.read(name);
  cust[16] = kUpdateFlagInProgress;
  dir.write(name, cust);
}
// What a run prints for the spine set's CUST.DAT group with CUST.DAT left open for update: the
// forced walk's, with the finding.
std::string left_open_cust_walk() {
  const std::string forced = forced_spine_walk();
  const std::string examined = "\n\nExamining data file CUST.DAT.";
  return examined + "\nData File is corrupt (flag = -1)." +
         forced.substr(examined.size(),
                       forced.find("\n\nExamining data file NOTES.DAT.") - examined.size());
}

TEST_F(MarkerRun, AStoppedRunLeavesItAndTheNextRunRepairs) {
  put_spine_set();
  leave_cust_open(dir);
  const ef::Bytes notes = dir.read("NOTES.DAT");
  ASSERT_EQ(std::remove(dir.file("NOTES.DAT").c_str()), 0);
  EXPECT_EQ(run({kSpineParameters}, kNotesMissing),
            run_preamble(kSpineParameters) + left_open_cust_walk() +
                "\n\nExamining data file NOTES.DAT." + run_verdict(OPEN_FAILED_ERR, 4));
  EXPECT_TRUE(dir.exists(kSpineMarker));

  dir.write("NOTES.DAT", notes);
  EXPECT_EQ(run({kSpineParameters}),
            run_preamble(kSpineParameters) + forced_spine_walk() + run_verdict());
  EXPECT_FALSE(dir.exists(kSpineMarker));
  EXPECT_EQ(spine_findings(), "");
}

// The marker lies next to the parameter file, also when that is in another directory.
TEST_F(MarkerRun, LiesNextToTheParameterFile) {
  put_spine_set();
  leave_cust_open(dir);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  dir.write_text("sub/PARAM.DAT", ef::parameter_text(spine::sound_parameters()));
  ASSERT_EQ(std::remove(dir.file("NOTES.DAT").c_str()), 0);
  (void)run({"sub/PARAM.DAT"}, kNotesMissing);
  EXPECT_TRUE(dir.exists("sub/PARAM.DAT.rebuilding"));
  EXPECT_FALSE(dir.exists(kSpineMarker));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str()); d != nullptr) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A program started in a directory below the test's.
ProgramResult run_in(const TempDir& top, const std::string& from, const std::string& program,
                     const std::string& argument) {
  return run_binary("/bin/sh", top, {"-c", "cd " + from + " && exec " + program + " " + argument});
}

// A run that stops before its first change leaves nothing to repair: it removes the marker it
// made, and when the stop is a data file that could not be opened it says on standard error which
// one and where its name was looked for (the verdict is the same as ever). The usual case: a run
// started from another directory than the files', whose names are taken relative to the current
// directory. A marker an earlier run left stays, for the repair it stands for.
TEST_F(MarkerRun, AStopBeforeAnyChangeTakesItsMarkerAway) {
  struct Case {
    const char* what;
    const char* from;  // the directory the run is started in, below the test's
    const char* parameters;
    const char* missing;  // a data file taken away, or none
    bool earlier_marker;
    std::string walk;
    int file;
    std::string line;  // on standard error; <D> stands for the test's directory
  };
  const std::string cust_unopened =
      "qvault-rebuild: the data file CUST.DAT cannot be opened in <D>/app (the current directory, "
      "against which the parameter file's names are taken); nothing was changed, and ";
  auto missing = [](const char* name, int file) {
    return std::string("qvault-rebuild: cannot open ") + name + " (file " + std::to_string(file) +
           "): No such file or directory. Run in the directory that holds the files and give "
           "them read and write permission, or restore a missing data file from a backup.\n";
  };
  const Case cases[] = {
      {"started from another directory", "app", "../data/PARAM.DAT", nullptr, false,
       "\n\nExamining data file CUST.DAT.", 2,
       cust_unopened + "the run removed its marker ../data/PARAM.DAT.rebuilding.\n" +
           missing("CUST.DAT", 2)},
      {"and an earlier run's marker", "app", "../data/PARAM.DAT", nullptr, true,
       "\n\nExamining data file CUST.DAT.", 2,
       cust_unopened + "the marker ../data/PARAM.DAT.rebuilding of an earlier run stays.\n" +
           missing("CUST.DAT", 2)},
      {"a later data file missing", "data", "PARAM.DAT", "NOTES.DAT", false,
       test::kept_data_file("CUST.DAT") + test::kept_index_file("CUST.IDX") +
           test::kept_index_file("CUSTNAME.IDX") + "\n\nExamining data file NOTES.DAT.",
       4,
       "qvault-rebuild: the data file NOTES.DAT cannot be opened in <D>/data (the current "
       "directory, against which the parameter file's names are taken); nothing was changed, and "
       "the run removed its marker PARAM.DAT.rebuilding.\n" +
           missing("NOTES.DAT", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    ASSERT_EQ(::mkdir(top.file("app").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(top.file("data").c_str(), 0700), 0);
    const auto sound = spine::sound_files();
    for (const auto& [name, bytes] : sound) top.write("data/" + name, bytes);
    top.write_text("data/PARAM.DAT", ef::parameter_text(spine::sound_parameters()));
    if (c.missing != nullptr) {
      ASSERT_EQ(std::remove(top.file("data/" + std::string(c.missing)).c_str()), 0);
    }
    if (c.earlier_marker) top.write_text("data/PARAM.DAT.rebuilding", "");
    const std::vector<std::string> names = names_in(top.file("data"));

    const ProgramResult got = run_in(top, c.from, QVAULT_REBUILD_BINARY, c.parameters);
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output,
              run_preamble(c.parameters) + c.walk + run_verdict(OPEN_FAILED_ERR, c.file));
    std::string line = c.line;
    line.replace(line.find("<D>"), 3, top.path());
    EXPECT_EQ(got.errors, line);
    // Every file as it was, and no other: the marker gone, or the earlier one still there.
    EXPECT_EQ(names_in(top.file("data")), names);
    EXPECT_EQ(names_in(top.file("app")), std::vector<std::string>{});
    for (const auto& [name, bytes] : sound) {
      if (c.missing == nullptr || name != c.missing) {
        EXPECT_EQ(top.read("data/" + name), bytes) << name;
      }
    }
    if (c.earlier_marker || c.missing != nullptr) continue;
    // Where the files are, the check finds them sound and the next run keeps them all.
    const ProgramResult check = run_in(top, "data", QVAULT_CHECK_BINARY, "PARAM.DAT");
    EXPECT_EQ(check.exit_status, 0) << check.output;
    const ProgramResult next = run_in(top, "data", QVAULT_REBUILD_BINARY, "PARAM.DAT");
    EXPECT_EQ(next.output, run_preamble("PARAM.DAT") + spine::sound_walk() + run_verdict());
    EXPECT_EQ(next.errors, "");
  }
}

}  // namespace
}  // namespace qv::test::reliability
