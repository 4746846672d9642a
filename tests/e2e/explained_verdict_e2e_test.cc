// tests/e2e/explained_verdict_e2e_test.cc: a run that ends with an Error Code says why on
// standard error (the file by name and number, the step, the system's reason, what to do), and
// --exit-status or QVAULT_REBUILD_EXIT_STATUS=1 turns a failed repair into exit status 1.
// Standard output is the same as without them in every case. The built program runs in a fresh
// directory (as another user where permissions must refuse it; the tests run as root); the full
// disk is the in-memory platform's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/spine_scenario.h"
#include "tests/support/run_as_user.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;

constexpr const char* kParameters = "PARAM.DAT";
constexpr std::uint32_t kApp = 12345;  // a user without rights in the test's directories

constexpr const char* kNoTableDef =
    "qvault-rebuild: cannot open TABLEDEF.DAT (the parameter file): No such file or directory. "
    "Give the parameter file's name, or run in the directory that holds it.\n";

void put_spine_set(const TempDir& dir) {
  for (const auto& [name, bytes] : spine::sound_files()) dir.write(name, bytes);
  dir.write_text(kParameters, ef::parameter_text(spine::sound_parameters()));
}

// Sets an environment variable for the programs the test starts, and puts it back.
class Environment {
 public:
  Environment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Environment() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The marker cannot be made in a directory the run's user may not write: the line names the
// marker and the system's reason, where the verdict says only "Error Code 16  File 0".
TEST(ExplainedVerdictE2eTest, AReadOnlyDirectoryNamesTheMarker) {
  if (!running_as_root()) GTEST_SKIP() << "running as another user takes root";
  TempDir dir;
  put_spine_set(dir);
  const auto before = spine::sound_files();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const ProgramResult got = run_binary_as(kApp, kApp, QVAULT_REBUILD_BINARY, dir, {kParameters});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, run_preamble(kParameters) + run_verdict(CREATE_FAILED_ERR, 0));
  EXPECT_EQ(got.errors,
            "qvault-rebuild: cannot create PARAM.DAT.rebuilding (the run marker): Permission "
            "denied. Free space or give write permission to the directory, remove any symbolic "
            "link at the name, and run again.\n");
  for (const auto& [name, bytes] : before) EXPECT_EQ(dir.read(name), bytes) << name;
}

// A data file the run's user may read but not write cannot be opened for the repair: the line
// names it, its number and the system's reason, after the line of a run that changed nothing.
TEST(ExplainedVerdictE2eTest, ADataFileThatCannotBeWrittenIsNamed) {
  if (!running_as_root()) GTEST_SKIP() << "running as another user takes root";
  TempDir dir;
  put_spine_set(dir);
  const auto before = spine::sound_files();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  give_to(dir.file("CUST.DAT"), 0, 0, 0644);
  const ProgramResult got = run_binary_as(kApp, kApp, QVAULT_REBUILD_BINARY, dir, {kParameters});
  EXPECT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, run_preamble(kParameters) + "\n\nExamining data file CUST.DAT." +
                            run_verdict(OPEN_FAILED_ERR, 2));
  EXPECT_EQ(got.errors,
            "qvault-rebuild: the data file CUST.DAT cannot be opened in " + dir.path() +
                " (the current directory, against which the parameter file's names are taken); "
                "nothing was changed, and the run removed its marker PARAM.DAT.rebuilding.\n"
                "qvault-rebuild: cannot open CUST.DAT (file 2): Permission denied. Run in the "
                "directory that holds the files and give them read and write permission, or "
                "restore a missing data file from a backup.\n");
  for (const auto& [name, bytes] : before) EXPECT_EQ(dir.read(name), bytes) << name;
}

// The exit status: 0 as always unless asked; with --exit-status or the setting, 1 for a failed
// repair and 0 for a good one; a usage error stays 2. Standard output never changes.
TEST(ExplainedVerdictE2eTest, TheExitStatusSaysWhetherTheRepairFailed) {
  struct Case {
    const char* what;
    bool sound_set;
    std::vector<std::string> args;
    const char* setting;  // QVAULT_REBUILD_EXIT_STATUS, or unset
    int status;
    std::string errors;
  };
  const std::string usage =
      "Usage: qvault-rebuild [--force] [--backup DIR] [--progress] [-q] [--report FILE]\n"
      "                      [--exit-status] [--] [PARAMETER-FILE]\n";
  const Case cases[] = {
      {"a failed repair, not asked", false, {}, nullptr, 0, kNoTableDef},
      {"a failed repair, --exit-status", false, {"--exit-status"}, nullptr, 1, kNoTableDef},
      {"a failed repair, the setting 1", false, {}, "1", 1, kNoTableDef},
      {"a failed repair, the setting 0", false, {}, "0", 0, kNoTableDef},
      {"a failed repair, the setting empty", false, {}, "", 0, kNoTableDef},
      {"a failed repair, a setting that is no status",
       false,
       {},
       "yes",
       0,
       "qvault-rebuild: QVAULT_REBUILD_EXIT_STATUS=yes is not 0 or 1; using 0\n" +
           std::string(kNoTableDef)},
      {"--exit-status after the parameter file",
       true,
       {"NONE.DAT", "--exit-status"},
       nullptr,
       1,
       "qvault-rebuild: cannot open NONE.DAT (the parameter file): No such file or directory. "
       "Give the parameter file's name, or run in the directory that holds it.\n"},
      {"a good repair, --exit-status", true, {"--exit-status", kParameters}, nullptr, 0, ""},
      {"a good repair, the setting 1", true, {kParameters}, "1", 0, ""},
      {"a usage error, --exit-status",
       false,
       {"--exit-status", "--bogus"},
       nullptr,
       2,
       "qvault-rebuild: unknown option '--bogus'\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.sound_set) put_spine_set(dir);
    Environment setting("QVAULT_REBUILD_EXIT_STATUS", c.setting);
    const ProgramResult got = run_rebuild(dir, c.args);
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(got.errors, c.errors);
    std::string name;
    for (const std::string& a : c.args) {
      if (a[0] != '-') name = a;
    }
    if (c.status == 2) {
      EXPECT_EQ(got.output, "");
    } else if (c.errors.empty()) {
      EXPECT_EQ(got.output, run_preamble(name.c_str()) + spine::sound_walk() + run_verdict());
      EXPECT_TRUE(check_consistent(dir, {name}));
    } else {
      EXPECT_EQ(got.output,
                run_preamble(name.empty() ? nullptr : name.c_str()) + run_verdict(102, 0));
    }
  }
}

// A full disk, as the in-memory platform gives it: the write that fails names its file, and
// the reason is the system's "no space", whichever file it hits.
TEST(ExplainedVerdictE2eTest, AFullDiskNamesTheFileWhoseWriteFailed) {
  struct Case {
    const char* what;
    int write;  // the write that finds the disk full
    std::string verdict;
    std::string errors;
  };
  const Case cases[] = {
      {"the marker's first write", 1, run_verdict(CREATE_FAILED_ERR, 0),
       "qvault-rebuild: cannot write PARAM.DAT.rebuilding (the run marker): No space left on "
       "device. Free space or give write permission to the directory, remove any symbolic link "
       "at the name, and run again.\n"},
      {"the first data file's header", 2, run_verdict(WRITE_FAILED_ERR, 2),
       "qvault-rebuild: cannot write CUST.DAT (file 2): No space left on device. Check the disk "
       "and free space, and run again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // CUST.DAT left open for update: the run's first change is its header.
    std::map<std::string, ef::Bytes> files = spine::sound_files();
    files["CUST.DAT"][16] = kUpdateFlagInProgress;
    const std::string text = ef::parameter_text(spine::sound_parameters());
    files[kParameters] = ef::Bytes(text.begin(), text.end());
    FakePlatform os(files);
    os.fail_write_at = c.write;
    os.fault_error = os_errors().no_space;
    const InProcessResult got = run_in_process(os, {kParameters});
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_TRUE(os.fired);
    EXPECT_TRUE(os.console.ends_with(c.verdict)) << os.console;
    EXPECT_EQ(os.errors, c.errors);
  }
}

}  // namespace
}  // namespace qv::test
