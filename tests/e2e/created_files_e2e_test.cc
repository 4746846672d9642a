// tests/e2e/created_files_e2e_test.cc: the files the built qvault-rebuild creates in a data
// directory (the re-created index files, the run marker, the --backup copies), run as root over
// files that belong to the application's user: who owns what the run leaves, and that a
// symbolic link put where the run creates a file is never followed. Data files behind links are
// opened as always. Every run's console output is compared whole with that of the same run over
// plain files owned by root; every index left is proved sound by the checker, as root and as the
// application's user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
using Files = std::map<std::string, ef::Bytes>;

constexpr const char* kParameters = "PARAM.DAT";
constexpr const char* kMarker = "PARAM.DAT.rebuilding";
// The application's user, and the groups of its files.
constexpr std::uint32_t kApp = 12345;
constexpr std::uint32_t kCustGroup = 12346;
constexpr std::uint32_t kNotesGroup = 12348;

// Which data file each index of the spine set belongs to.
const std::map<std::string, std::string> kDataFileOf = {
    {"CUST.IDX", "CUST.DAT"}, {"CUSTNAME.IDX", "CUST.DAT"}, {"NOTES.IDX", "NOTES.DAT"}};

void put_spine_set(const TempDir& dir) {
  for (const auto& [name, bytes] : spine::sound_files()) dir.write(name, bytes);
  dir.write_text(kParameters, ef::parameter_text(spine::sound_parameters()));
}

// Every regular file of the directory (links and directories left out), by name.
Files regular_files(const TempDir& dir) {
  Files files;
  for (const std::string& name : dir.list()) {
    struct stat st;
    if (::lstat(dir.file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[name] = dir.read(name);
    }
  }
  return files;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// QVAULT_REBUILD_WORKERS for the life of the object.
class Workers {
 public:
  explicit Workers(const char* count) { ::setenv("QVAULT_REBUILD_WORKERS", count, 1); }
  ~Workers() { ::unsetenv("QVAULT_REBUILD_WORKERS"); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
};

// The run over the spine set, in a directory of plain files that root owns: what every run here
// must print and leave.
struct Plain {
  std::string output;
  Files files;
};
Plain plain_run(const std::vector<std::string>& args, bool without_indexes = false) {
  TempDir plain;
  put_spine_set(plain);
  if (without_indexes) {
    for (const auto& [index, data] : kDataFileOf) ::unlink(plain.file(index).c_str());
  }
  Plain p;
  p.output = run_rebuild_output(plain, args);
  p.files = regular_files(plain);
  return p;
}

// What stands at each index file's name before the run.
enum class Before { kTheApplicationsIndex, kNothing, kLinkElsewhere };

struct OwnerCase {
  const char* what;
  Before before;
};

// A repair by root re-creates every index with the owner, group and permission bits of the file
// it replaces, or, where there was none (a symbolic link is none: it is removed, its target left
// alone), of its data file; the application's user reads them all. Whether the indexes of one
// data file are built one after another or at once.
TEST(CreatedFilesE2eTest, ARepairByRootLeavesTheIndexesToTheApplication) {
  if (!running_as_root()) GTEST_SKIP() << "giving files to another user takes root";
  constexpr OwnerCase kCases[] = {
      {"the application's index files", Before::kTheApplicationsIndex},
      {"no index files", Before::kNothing},
      {"links to files elsewhere", Before::kLinkElsewhere},
  };
  const std::map<std::string, Ownership> kData = {{"CUST.DAT", {kApp, kCustGroup, 0664}},
                                                  {"NOTES.DAT", {kApp, kNotesGroup, 0660}}};
  // Other groups and modes than their data files', so that the source of each shows.
  const std::map<std::string, Ownership> kIndexes = {{"CUST.IDX", {kApp, 12347, 0640}},
                                                     {"CUSTNAME.IDX", {kApp, kCustGroup, 0600}},
                                                     {"NOTES.IDX", {kApp, 12349, 0644}}};
  const std::vector<std::string> args = {"--force", kParameters};
  const Plain plain = plain_run(args);
  for (const OwnerCase& c : kCases) {
    for (const char* workers : {"1", "8"}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + workers);
      Workers setting(workers);
      TempDir dir;
      TempDir elsewhere;
      put_spine_set(dir);
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      give_to(dir.file(kParameters), kApp, kCustGroup, 0644);
      for (const auto& [name, owner] : kData)
        give_to(dir.file(name), owner.user, owner.group, owner.mode);
      for (const auto& [name, owner] : kIndexes) {
        if (c.before == Before::kTheApplicationsIndex) {
          give_to(dir.file(name), owner.user, owner.group, owner.mode);
          continue;
        }
        ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
        if (c.before == Before::kLinkElsewhere) {
          elsewhere.write_text(name, "not for the run to touch");
          give_to(elsewhere.file(name), 1, 1, 0666);
          ASSERT_EQ(::symlink(elsewhere.file(name).c_str(), dir.file(name).c_str()), 0);
        }
      }

      EXPECT_EQ(run_rebuild_output(dir, args), plain.output);
      EXPECT_EQ(regular_files(dir), plain.files);
      for (const auto& [name, owner] : kIndexes) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_link(dir.file(name)));
        const Ownership expected =
            c.before == Before::kTheApplicationsIndex ? owner : kData.at(kDataFileOf.at(name));
        EXPECT_EQ(ownership_of(dir.file(name)), expected);
        if (c.before == Before::kLinkElsewhere) {
          EXPECT_EQ(elsewhere.read_text(name), "not for the run to touch");
          EXPECT_EQ(ownership_of(elsewhere.file(name)), (Ownership{1, 1, 0666}));
        }
      }
      EXPECT_TRUE(check_consistent(dir, {kParameters}));
      const ProgramResult as_app =
          run_binary_as(kApp, kApp, QVAULT_CHECK_BINARY, dir, {"--", kParameters});
      EXPECT_TRUE(as_app.exited);
      EXPECT_EQ(as_app.exit_status, 0) << "the application's user checks the set:\n"
                                       << as_app.output << as_app.errors;
    }
  }
}

// A run by a user who cannot give its files the owners of their originals (the group is not
// theirs) says so in one line for each file, and ends as it would have: the verdict, every
// byte, the copies.
TEST(CreatedFilesE2eTest, AnOwnerThatCannotBeGivenIsOneLineForEachFile) {
  if (!running_as_root()) GTEST_SKIP() << "running as another user takes root";
  Workers one("1");  // the lines of the index builds in the parameter file's order
  const std::vector<std::string> args = {"--force", "--backup", "saved", kParameters};
  const Plain plain = plain_run({"--force", kParameters});
  TempDir dir;
  put_spine_set(dir);
  give_to(dir.path(), kApp, kApp, 0755);
  for (const std::string& name : dir.list()) give_to(dir.file(name), kApp, kCustGroup, 0664);

  const ProgramResult got = run_binary_as(kApp, kApp, QVAULT_REBUILD_BINARY, dir, args);
  EXPECT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, plain.output);
  std::string expected;
  std::uint64_t bytes = 0;
  const char* const kCopied[] = {"CUST.DAT", "CUST.IDX", "CUSTNAME.IDX", "NOTES.DAT", "NOTES.IDX"};
  for (const char* name : kCopied) {
    expected += "qvault-rebuild: the copy saved/" + std::string(name) +
                " could not be given the owner, group and mode of " + name +
                " (Operation not permitted); it stays readable and writable by this run's user "
                "alone\n";
    bytes += spine::sound_files().at(name).size();
  }
  expected += "qvault-rebuild: copied 5 files (" + std::to_string(bytes) +
              " bytes) into saved, synced, before the run\n";
  for (const char* index : {"CUST.IDX", "CUSTNAME.IDX", "NOTES.IDX"}) {
    expected += "qvault-rebuild: the re-created index file " + std::string(index) +
                " could not be given the owner 12345, group 12346 and mode 0664 of the file it "
                "replaces; it stays readable and writable by this run's user alone\n";
  }
  EXPECT_EQ(got.errors, expected);
  Files left = regular_files(dir);
  EXPECT_EQ(left, plain.files);
  for (const char* index : {"CUST.IDX", "CUSTNAME.IDX", "NOTES.IDX"}) {
    EXPECT_EQ(ownership_of(dir.file(index)), (Ownership{kApp, kApp, 0600})) << index;
  }
  for (const char* name : kCopied) {
    EXPECT_EQ(dir.read(std::string("saved/") + name), spine::sound_files().at(name)) << name;
  }
  EXPECT_TRUE(check_consistent(dir, {kParameters}));
}

// The copies of --backup take the owner, group and permission bits of their originals.
TEST(CreatedFilesE2eTest, BackupCopiesKeepTheirOriginalsOwners) {
  if (!running_as_root()) GTEST_SKIP() << "giving files to another user takes root";
  TempDir dir;
  put_spine_set(dir);
  const std::map<std::string, Ownership> kOwners = {{"CUST.DAT", {kApp, kCustGroup, 0664}},
                                                    {"CUST.IDX", {kApp, 12347, 0640}},
                                                    {"CUSTNAME.IDX", {12350, kCustGroup, 0604}},
                                                    {"NOTES.DAT", {kApp, kNotesGroup, 0660}},
                                                    {"NOTES.IDX", {kApp, 12349, 0644}}};
  for (const auto& [name, owner] : kOwners)
    give_to(dir.file(name), owner.user, owner.group, owner.mode);
  const ProgramResult got = run_rebuild(dir, {"--backup", "saved", kParameters});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, run_preamble(kParameters) + spine::sound_walk() + run_verdict());
  for (const auto& [name, owner] : kOwners) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir.read("saved/" + name), spine::sound_files().at(name));
    EXPECT_EQ(ownership_of(dir.file("saved/" + name)), owner);
  }
}

enum class Target { kAFile, kNothing };

struct LinkCase {
  const char* what;
  Target target;
};
constexpr LinkCase kLinkCases[] = {{"a link to a file", Target::kAFile},
                                   {"a dangling link", Target::kNothing}};

// Puts a symbolic link `name` in `dir` to the file `target` of `elsewhere`, which holds some
// bytes or does not exist.
void put_link(const TempDir& dir, const std::string& name, const TempDir& elsewhere,
              Target target) {
  if (target == Target::kAFile) elsewhere.write_text("target", "end of another file\n");
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), dir.file(name).c_str()), 0);
}

void expect_target_untouched(const TempDir& elsewhere, Target target) {
  if (target == Target::kAFile) {
    EXPECT_EQ(elsewhere.read_text("target"), "end of another file\n");
  } else {
    EXPECT_FALSE(elsewhere.exists("target")) << "a file was created through the link";
  }
  EXPECT_EQ(elsewhere.list().size(), target == Target::kAFile ? 1u : 0u);
}

std::string link_line(const std::string& name, int code) {
  return "qvault-rebuild: " + name +
         " is a symbolic link; a run creates and writes its own files only in place, never "
         "through a link, and stopped with Error Code " +
         std::to_string(code) + ". Remove the link and run qvault-rebuild again.\n";
}

// A link in the marker's place: the run neither reads it as a marker (and appends its ends of
// data to the target) nor creates the marker through it; it stops before any change.
TEST(CreatedFilesE2eTest, ALinkInTheMarkersPlaceStopsTheRunBeforeAnyChange) {
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir elsewhere;
    put_spine_set(dir);
    const Files before = regular_files(dir);
    put_link(dir, kMarker, elsewhere, c.target);
    const ProgramResult got = run_rebuild(dir, {kParameters});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output, run_preamble(kParameters) + run_verdict(CREATE_FAILED_ERR, 0));
    EXPECT_EQ(got.errors, link_line(kMarker, CREATE_FAILED_ERR) + "qvault-rebuild: cannot create " +
                              kMarker +
                              " (the run marker): a symbolic link stands at its name. Free space "
                              "or give write permission to the directory, remove any symbolic "
                              "link at the name, and run again.\n");
    EXPECT_EQ(regular_files(dir), before);
    EXPECT_TRUE(is_link(dir.file(kMarker)));
    expect_target_untouched(elsewhere, c.target);
  }
}

// The copy of --backup is never written through a link standing at its name in the backup
// directory: the backup is refused and nothing changes.
TEST(CreatedFilesE2eTest, ALinkInTheBackupDirectoryRefusesTheBackup) {
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir elsewhere;
    put_spine_set(dir);
    ASSERT_EQ(::mkdir(dir.file("saved").c_str(), 0700), 0);
    const Files before = regular_files(dir);
    put_link(dir, "saved/NOTES.DAT", elsewhere, c.target);
    const ProgramResult got = run_rebuild(dir, {"--backup", "saved", kParameters});
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.errors,
              "qvault-rebuild: the backup directory saved holds a symbolic link at NOTES.DAT, "
              "and no copy is written through one; nothing was copied and nothing changed (name "
              "a new or empty directory)\n");
    EXPECT_EQ(regular_files(dir), before);
    EXPECT_EQ(dir.list().size(), before.size() + 1);
    expect_target_untouched(elsewhere, c.target);
  }
}

// Data files live behind links on purpose: the run opens them through their links, repairs
// what they lead to and leaves the links in place; the indexes beside them are its own.
TEST(CreatedFilesE2eTest, DataFilesBehindLinksAreRepairedThroughThem) {
  const std::vector<std::string> args = {"--force", kParameters};
  const Plain plain = plain_run(args);
  TempDir dir;
  TempDir store;
  put_spine_set(dir);
  for (const char* name : {"CUST.DAT", "NOTES.DAT"}) {
    store.write(name, dir.read(name));
    ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
    ASSERT_EQ(::symlink(store.file(name).c_str(), dir.file(name).c_str()), 0);
  }
  EXPECT_EQ(run_rebuild_output(dir, args), plain.output);
  for (const char* name : {"CUST.DAT", "NOTES.DAT"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_link(dir.file(name)));
    EXPECT_EQ(store.read(name), plain.files.at(name));
  }
  for (const auto& [index, data] : kDataFileOf) EXPECT_EQ(dir.read(index), plain.files.at(index));
  EXPECT_TRUE(check_consistent(dir, {kParameters}));
}

}  // namespace
}  // namespace qv::test
