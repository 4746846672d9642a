// The run marker through the built program, in a fresh directory: a complete run leaves none; a
// run that stops leaves it next to the parameter file; the run after it repairs every file, with
// the whole console output compared, and removes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // Runs the program: exit status 0 and nothing on standard error, as every run here.
  std::string run(const std::vector<std::string>& args) { return run_rebuild_output(dir, args); }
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

TEST_F(MarkerRun, AStoppedRunLeavesItAndTheNextRunRepairs) {
  put_spine_set();
  const ef::Bytes notes = dir.read("NOTES.DAT");
  ASSERT_EQ(std::remove(dir.file("NOTES.DAT").c_str()), 0);
  EXPECT_EQ(run({kSpineParameters}),
            run_preamble(kSpineParameters) + test::kept_data_file("CUST.DAT") +
                test::kept_index_file("CUST.IDX") + test::kept_index_file("CUSTNAME.IDX") +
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
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  dir.write_text("sub/PARAM.DAT", ef::parameter_text(spine::sound_parameters()));
  ASSERT_EQ(std::remove(dir.file("NOTES.DAT").c_str()), 0);
  (void)run({"sub/PARAM.DAT"});
  EXPECT_TRUE(dir.exists("sub/PARAM.DAT.rebuilding"));
  EXPECT_FALSE(dir.exists(kSpineMarker));
}

}  // namespace
}  // namespace qv::test::reliability
