// tests/check/check_advice_e2e_test.cc: the checker's advice, case by case, through the real
// qvault-check binary in a fresh directory after the real qvault-rebuild: the whole standard
// output and standard error compared exactly, and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/record_mark.h"
#include "param/commands.h"
#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

using checkfix::Bytes;
using checkfix::make_repaired_set;

// The summary lines of the repaired set's files, after the first lines that a case changes.
const char* const kCustIdx = "CUST.IDX: consistent (index file, 34 entries).\n";
// The closing line counts a member as a file of its own: CUST.DAT, CUST.IDX, member 1, VAR.DAT and
// VAR.IDX make the 5 in "5 files checked". The cases join these constants in that order, so a case
// that damages one file replaces that file's lines and keeps the others.
const char* const kCustMember = "CUST.IDX member 1: consistent (index member, 34 entries).\n";
// The index file of a data file that cannot be read: its tree is walked, its entries not compared.
const char* const kCustNotCompared =
    "CUST.IDX: consistent (index file, 34 entries); entries not compared with the records: the "
    "data file's records cannot be read.\n"
    "CUST.IDX member 1: consistent (index member, 34 entries); entries not compared with the "
    "records: the data file's records cannot be read.\n";
// Two lines in one constant, because the cases that use it leave both VAR files alone. The case
// that turns VAR.IDX into a directory has to spell out the VAR.DAT line itself.
const char* const kVar =
    "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 index "
    "nodes).\n"
    "VAR.IDX: consistent (index file, 45 entries).\n";

// Replaces TABLEDEF.DAT after the set has been repaired, while the data and index files stay as
// they are. That is how a case brings the parameter file into disagreement with a file's header.
// The change is made on the structure and not on the text, so the other fields keep their values
// and their places.
void write_parameters(const TempDir& dir,
                      const std::function<void(enginefile::ParameterFile&)>& change) {
  enginefile::ParameterFile p = checkfix::set_parameters();
  change(p);
  dir.write_text("TABLEDEF.DAT", enginefile::parameter_text(p));
}

// One kind of damage and the exact report it must give. The test applies `damage` to a freshly
// repaired set and compares both streams in full, so a changed space or full stop in the checker's
// wording fails the case.
struct AdviceCase {
  const char* name;
  std::function<void(const TempDir&)> damage;
  // 1 when the check ran and has a finding, 2 when the parameter file could not be used and
  // nothing was checked. With 2, `out` is empty and the reason stands in `err`.
  int status;
  // Standard output and standard error; `D` stands for the directory of the run.
  std::string out;
  std::string err;
  // Left empty, the run takes TABLEDEF.DAT as its parameter file; the last case names another one.
  std::vector<std::string> args = {};
};

// Puts the run's directory in place of each "<D>", since that path is known only once the case
// runs. For "(<D>)" and "/tmp/x", the mark is found at 1 and the text becomes "(/tmp/x)". A text
// without the mark comes back unchanged, so the caller need not know which cases hold one.
std::string with_directory(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("<D>"); at != std::string::npos; at = text.find("<D>", at)) {
    text.replace(at, 3, dir);
    // Goes on behind the inserted path, here from 1 to 7. Searching from the old position would
    // look through the path again, and a path that itself held "<D>" would be replaced without
    // end.
    at += dir.size();
  }
  return text;
}

std::vector<AdviceCase> advice_cases() {
  const std::string force =
      "Run qvault-rebuild --force: a plain run does not rescan a data file whose header is "
      "clean, a forced run rescans every data file and re-creates every index.\n";
  const std::string cust_counts =
      " (fixed-length data file, 34 active records, 6 deleted records).\n";
  return {
      {"active count wrong behind a clean header",
       [](const TempDir& dir) {
         Bytes dat = dir.read("CUST.DAT");
         FileHeader h = checkfix::header_of(dat);
         h.set_active_count(h.active_count() + 2);
         checkfix::put_header(dat, h);
         dir.write("CUST.DAT", dat);
       },
       1,
       "CUST.DAT: active count is 36; the file holds 34 active records. " + force +
           "CUST.DAT: 1 finding" + cust_counts + kCustIdx + kCustMember + kVar +
           "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"delete chain in a cycle behind a clean header",
       [](const TempDir& dir) {
         Bytes dat = dir.read("CUST.DAT");
         store_u32_le(&dat[checkfix::slot_position(3) + 1],
                      checkfix::header_of(dat).delete_chain());
         dir.write("CUST.DAT", dat);
       },
       1,
       "CUST.DAT: delete chain does not end: it runs in a cycle through the deleted records. " +
           force + "CUST.DAT: 1 finding" + cust_counts + kCustIdx + kCustMember + kVar +
           "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"data file missing", [](const TempDir& dir) { ::unlink(dir.file("CUST.DAT").c_str()); }, 1,
       "CUST.DAT: does not exist in the current directory (<D>), against which the parameter "
       "file's names are taken. Run the check and the rebuild from the directory that holds the "
       "files, "
       "correct the name in the parameter file, or restore the file from a backup: qvault-rebuild "
       "cannot re-create a data file.\n"
       "CUST.DAT: 1 finding (fixed-length data file).\n" +
           std::string(kCustNotCompared) + kVar + "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"data file is a directory",
       [](const TempDir& dir) {
         ::unlink(dir.file("CUST.DAT").c_str());
         ::mkdir(dir.file("CUST.DAT").c_str(), 0755);
       },
       1,
       "CUST.DAT: is a directory, not a file. Correct the name in the parameter file, or move the "
       "directory away and restore the data file from a backup.\n"
       "CUST.DAT: 1 finding (fixed-length data file).\n" +
           std::string(kCustNotCompared) + kVar + "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"index file is a directory",
       [](const TempDir& dir) {
         ::unlink(dir.file("VAR.IDX").c_str());
         ::mkdir(dir.file("VAR.IDX").c_str(), 0755);
       },
       1,
       "CUST.DAT: consistent" + cust_counts + kCustIdx + kCustMember +
           "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 "
           "index nodes).\n"
           "VAR.IDX: is a directory, not a file. Move the directory away or correct the name in "
           "the parameter file: qvault-rebuild cannot replace a directory with an index file.\n"
           "VAR.IDX: 1 finding (index file).\n"
           "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"index file missing: its member is not checked",
       [](const TempDir& dir) { ::unlink(dir.file("CUST.IDX").c_str()); }, 1,
       "CUST.DAT: consistent" + cust_counts +
           "CUST.IDX: does not exist in the current directory (<D>), against which the parameter "
           "file's names are taken. Run qvault-rebuild, which creates it.\n"
           "CUST.IDX: 1 finding (index file).\n"
           "CUST.IDX member 1: not checked (index member); the index file is missing.\n" +
           kVar + "qvault-check: 4 of 5 files checked, 1 finding.\n",
       ""},
      {"record length of the parameter file disagrees with a clean header",
       [](const TempDir& dir) {
         write_parameters(dir,
                          [](enginefile::ParameterFile& p) { p.data_files[0].record_length = 40; });
       },
       1,
       "CUST.DAT: record length is 20; the parameter file says 40. Correct the parameter file if "
       "it is wrong; otherwise the rebuild rewrites the file with these figures (run "
       "qvault-rebuild).\n"
       "CUST.DAT: 1 finding" +
           cust_counts + kCustIdx + kCustMember + kVar +
           "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"member key type of the parameter file disagrees",
       [](const TempDir& dir) {
         write_parameters(dir, [](enginefile::ParameterFile& p) {
           p.data_files[0].indexes[0].members[0].key_type = 4;
         });
       },
       1,
       "CUST.DAT: consistent" + cust_counts + kCustIdx +
           "CUST.IDX member 1: key type is 0; the parameter file says 4. Correct the parameter "
           "file if it is wrong; otherwise remove CUST.IDX and run qvault-rebuild, which "
           "re-creates it with these figures.\n"
           "CUST.IDX member 1: 1 finding (index member, 34 entries); entries not compared with "
           "the records: the header's key disagrees with the parameter file.\n" +
           kVar + "qvault-check: 5 files checked, 1 finding.\n",
       ""},
      {"an index line past its data file's number of keys",
       [](const TempDir& dir) {
         dir.write_text("TABLEDEF.DAT",
                        checkfix::parameter_file() + "5 EXTRA.IDX 4 0 0 0 512 0 0 32 1\n0 4 0\n");
       },
       1,
       "TABLEDEF.DAT: 14 fields after the last line that a run reads, from \"5\" on, are read by "
       "no run (an index line past its data file's number of keys, or a data file past the "
       "start-up line's count, ends up here). Correct the counts if these lines describe files "
       "that should be rebuilt and checked; otherwise remove them.\n"
       "TABLEDEF.DAT: 1 finding (parameter file).\n"
       "CUST.DAT: consistent" +
           cust_counts + kCustIdx + kCustMember + kVar +
           "qvault-check: 6 files checked, 1 finding.\n",
       ""},
      {"the free-space count wrong behind a clean header",
       [](const TempDir& dir) {
         Bytes dat = dir.read("VAR.DAT");
         FileHeader h = checkfix::header_of(dat);
         h.set_active_count(0);
         checkfix::put_header(dat, h);
         dir.write("VAR.DAT", dat);
       },
       1,
       "CUST.DAT: consistent" + cust_counts + kCustIdx + kCustMember +
           "VAR.DAT: the header counts 0 free-space entries; the file holds 23 free areas. " +
           force + "VAR.DAT: free-space index: active count 0, but the tree holds 23 entries. " +
           force +
           "VAR.DAT: 2 findings (variable-length data file, 45 active records, 23 free areas, 3 "
           "index nodes).\n"
           "VAR.IDX: consistent (index file, 45 entries).\n"
           "qvault-check: 5 files checked, 2 findings.\n",
       ""},
      {"a leftover run marker",
       [](const TempDir& dir) { dir.write_text("TABLEDEF.DAT.rebuilding", ""); }, 1,
       "TABLEDEF.DAT.rebuilding: a rebuild over TABLEDEF.DAT was interrupted: it leaves this "
       "marker until it has processed every line. Run qvault-rebuild again: a run that finds the "
       "marker rescans every data file and re-creates every index.\n"
       "TABLEDEF.DAT.rebuilding: 1 finding (run marker).\n"
       "CUST.DAT: consistent" +
           cust_counts + kCustIdx + kCustMember + kVar +
           "qvault-check: 6 files checked, 1 finding.\n",
       ""},
      {"a byte-order mark",
       [](const TempDir& dir) {
         dir.write_text("TABLEDEF.DAT", "\xEF\xBB\xBF" + checkfix::parameter_file());
       },
       2, "",
       "qvault-check: cannot check: parameter file TABLEDEF.DAT: Error Code 103  File 0 (the "
       "start-up line is incomplete: the file begins with a byte-order mark (ef bb bf), which no "
       "run reads; save it as plain text without one)\n"},
      {"a name longer than 31 characters",
       [](const TempDir& dir) {
         write_parameters(dir, [](enginefile::ParameterFile& p) {
           p.data_files[1].name = "A-DATA-FILE-NAME-OF-FORTY-CHARACTERS.DAT";
         });
       },
       2, "",
       "qvault-check: cannot check: parameter file TABLEDEF.DAT: Error Code 106  File 3 (a data "
       "file line is incomplete or invalid: the field \"A-DATA-FILE-NAME-OF-FORTY-CHARACTERS.DAT\" "
       "has 40 characters; names hold at most 31)\n"},
      {"a parameter file that does not exist",
       [](const TempDir&) {},
       2,
       "",
       "qvault-check: cannot check: parameter file NONE.DAT: Error Code 102  File 0 (the "
       "parameter file cannot be opened: does not exist in the current directory (<D>), against "
       "which the parameter file's names are taken)\n",
       {"NONE.DAT"}},
  };
}

// What qvault-rebuild says on standard error when it stops on the damaged VAR.DAT.
constexpr const char* kStopsOnVar =
    "qvault-rebuild: cannot read VAR.DAT (file 3): a record mark is damaged, or a record "
    "runs past the end of the file. Copy every readable record into a new directory with "
    "qvault-salvage TABLEDEF.DAT VAR.DAT.salvaged, then run qvault-rebuild there.\n";

TEST(CheckAdviceE2eTest, EachCaseGivesTheAdviceThatWorks) {
  for (const AdviceCase& k : advice_cases()) {
    SCOPED_TRACE(k.name);
    // A new directory and a new repaired set for each case, so the damage of one case cannot show
    // up in the report of the next.
    TempDir dir;
    make_repaired_set(dir);
    k.damage(dir);
    const ProgramResult check = run_check(dir, k.args);
    EXPECT_TRUE(check.exited);
    EXPECT_EQ(check.exit_status, k.status);
    // Both texts go through the replacement, because "<D>" stands in `out` for a missing data or
    // index file and in `err` for a missing parameter file.
    EXPECT_EQ(check.output, with_directory(k.out, dir.path()));
    EXPECT_EQ(check.errors, with_directory(k.err, dir.path()));
  }
}

// The advice for damage behind a clean header is right: a plain run leaves the finding, the forced
// run that the advice names repairs it, and the check is then clean (its trees proved sound).
TEST(CheckAdviceE2eTest, TheForcedRunRepairsWhatAPlainRunKeeps) {
  const std::vector<AdviceCase> cases = advice_cases();
  // Takes the two cases whose damage lies behind a clean header. For the others a forced rebuild
  // is not the advice given, so the steps below would not hold for them.
  for (std::size_t i = 0; i < 2; ++i) {
    const AdviceCase& k = cases[i];
    SCOPED_TRACE(k.name);
    TempDir dir;
    make_repaired_set(dir);
    k.damage(dir);
    (void)run_rebuild_output(dir, {});
    // Compared without with_directory, which works because neither of these two texts holds "<D>".
    // An equal report shows that the plain run changed nothing the checker reports on.
    EXPECT_EQ(run_check(dir).output, k.out);  // kept: the same finding and advice
    (void)run_rebuild_output(dir, {"--force"});
    const ProgramResult after = run_check(dir);
    EXPECT_EQ(after.exit_status, 0) << after.output;
    // Reads the whole directory as the forced run left it, so the trees are examined in the
    // repaired files themselves and not just through the checker's verdict.
    checkfix::FileMap files;
    for (const std::string& name : dir.list()) files[name] = dir.read(name);
    checkfix::expect_trees_sound(files);
  }
}

// A data file the user may not read. Run as root, the check runs as the unprivileged user 65534
// (setpriv), for whom the file's owner-only permission bites.
TEST(CheckAdviceE2eTest, PermissionDeniedIsSaid) {
  TempDir dir;
  make_repaired_set(dir);
  // Another user needs search permission on the directory to reach the files in it. Without it
  // every file would be refused, and the report would not single out CUST.DAT.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Makes the rest of the set readable for others, the parameter file included. If that one were
  // refused too, the run would end with status 2 and report on no file.
  for (const std::string& name : dir.list()) ::chmod(dir.file(name).c_str(), 0644);
  ASSERT_EQ(::chmod(dir.file("CUST.DAT").c_str(), 0600), 0);
  if (::geteuid() == 0) {
    // With root as owner and group, mode 0600 leaves user and group 65534 without any right to the
    // file.
    ASSERT_EQ(::chown(dir.file("CUST.DAT").c_str(), 0, 0), 0);
  }
  // Root passes over permission bits, so the checker has to run under another user to be refused.
  // setpriv replaces itself with the checker, which makes the exit status the checker's own, and
  // --clear-groups drops root's supplementary groups, which could otherwise still grant access.
  const ProgramResult check =
      ::geteuid() == 0
          ? run_binary("/usr/bin/setpriv", dir,
                       {"--reuid=65534", "--regid=65534", "--clear-groups", QVAULT_CHECK_BINARY})
          : run_check(dir);
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.errors, "");
  EXPECT_EQ(check.output,
            "CUST.DAT: cannot be read: permission denied. Give the user who runs the programs "
            "permission to read it (qvault-rebuild also needs to write it).\n"
            "CUST.DAT: 1 finding (fixed-length data file).\n" +
                std::string(kCustNotCompared) + kVar +
                "qvault-check: 5 files checked, 1 finding.\n");
}

// A report that cannot be written ends with status 2, whatever the files hold.
TEST(CheckAdviceE2eTest, AReportThatCannotBeWrittenGivesStatusTwo) {
  TempDir dir;
  make_repaired_set(dir);
  for (const char* options : {"", "--json"}) {
    SCOPED_TRACE(options);
    // /dev/full can be opened but fails each write for lack of space, so the redirection succeeds
    // and the checker itself meets the error. The set is undamaged and would otherwise give status
    // 0. An empty option leaves just an extra space, which the shell ignores.
    const ProgramResult check = run_binary(
        "/bin/sh", dir,
        {"-c", std::string("exec ") + QVAULT_CHECK_BINARY + " " + options + " >/dev/full"});
    EXPECT_EQ(check.exit_status, 2);
    EXPECT_EQ(check.errors, "qvault-check: the report could not be written to standard output\n");
  }
}


namespace salvagecase {

// The data position of the k-th area of a variable-length data file (from 0), by its marks.
std::uint32_t area_position(const Bytes& file, int k) {
  // Starts behind the first block of node_size bytes and the first mark. Each step reads the mark
  // in front of the current area and moves on by that area's length plus 6, so a length of 50
  // moves p by 56. The marks of areas 0 to k-1 must be intact and area k must exist, as nothing
  // here checks the bounds; the mark of area k is not read.
  std::uint32_t p = checkfix::header_of(file).node_size() + kRecordMarkSize;
  for (int i = 0; i < k; ++i) p += decode_record_mark(&file[p - kRecordMarkSize]).area_length + 6u;
  return p;
}

// Damages the mark of VAR.DAT's 20th area, which has areas behind it.
void damage_mark_in_data(const TempDir& dir) {
  Bytes dat = dir.read("VAR.DAT");
  const std::uint32_t p = area_position(dat, 20);
  // An ASSERT in a helper leaves the helper, not the test that called it. If the file were too
  // short, VAR.DAT would stay undamaged and the caller's expectations would fail next.
  ASSERT_LT(p + 100, dat.size());
  // Changes the first two bytes of the mark, to 34 12 in file order, and leaves the rest of the
  // mark and the area's data as they were.
  store_u16_le(&dat[p - kRecordMarkSize], 0x1234);
  dir.write("VAR.DAT", dat);
}

}  // namespace salvagecase

// A mark that no run can follow, with records behind it: every run stops on the file with 123 and
// leaves it as it is, so the advice is the salvage, and the salvage it names works: in the new
// directory one rebuild repairs the set, which the check then finds consistent.
TEST(CheckAdviceE2eTest, DamageNoRunRepairsPointsToTheSalvage) {
  TempDir dir;
  make_repaired_set(dir);
  salvagecase::damage_mark_in_data(dir);
  const ProgramResult check = run_check(dir);
  EXPECT_EQ(check.exit_status, 1);
  const std::string advice =
      "qvault-rebuild stops on this file with error 123 on every run and leaves it as it is. "
      "Copy every readable record into a new directory with qvault-salvage TABLEDEF.DAT "
      "VAR.DAT.salvaged, then run qvault-rebuild there (docs/salvage.md).\n";
  EXPECT_NE(check.output.find("VAR.DAT: area at "), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("has an unknown record mark 0x1234. " + advice), std::string::npos)
      << check.output;

  const Bytes damaged = dir.read("VAR.DAT");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::string out = run_rebuild_output(dir, {"--force"}, kStopsOnVar);
    EXPECT_TRUE(out.ends_with("End Of Rebuild - Error Code 123  File 3\n")) << out;
  }
  // The runs that stopped left their marker; running the rebuild again is no advice now.
  const std::string marker_check = run_check(dir).output;
  EXPECT_TRUE(marker_check.starts_with(
      "TABLEDEF.DAT.rebuilding: a rebuild over TABLEDEF.DAT was interrupted: it leaves this "
      "marker until it has processed every line. A rebuild that finds the marker rescans every "
      "data file, but it stops again on a file below that no run can repair: follow that file's "
      "advice.\n"))
      << marker_check;
  // Nothing of the data behind the header was changed.
  const Bytes after_runs = dir.read("VAR.DAT");
  ASSERT_EQ(after_runs.size(), damaged.size());
  EXPECT_TRUE(std::equal(damaged.begin() + kFileHeaderSize, damaged.end(),
                         after_runs.begin() + kFileHeaderSize));

  TempDir salvaged;
  const ProgramResult salvage =
      run_binary(QVAULT_SALVAGE_BINARY, dir, {"TABLEDEF.DAT", salvaged.path()});
  EXPECT_EQ(salvage.exit_status, 1) << salvage.output << salvage.errors;
  EXPECT_TRUE(run_rebuild_output(salvaged, {}).ends_with("End Of Rebuild.\n"));
  const ProgramResult after = run_check(salvaged);
  EXPECT_EQ(after.exit_status, 0) << after.output;
}

namespace printed {

// The directories of the built programs, so that a command runs as the user would type it.
std::string program_path() {
  std::string path;
  for (const char* binary : {QVAULT_REBUILD_BINARY, QVAULT_CHECK_BINARY, QVAULT_SALVAGE_BINARY}) {
    path += std::filesystem::path(binary).parent_path().string() + ":";
  }
  return path;
}

// `command` as printed, run by the shell in `dir` with the built programs first on the path.
ProgramResult run_in_shell(const TempDir& dir, const std::string& command) {
  return run_binary("/bin/sh", dir,
                    {"-c", "PATH=" + qv::shell_word(program_path()) + "\"$PATH\"; " + command});
}

// The text of `text` between `before` and the next `after`; "" (and a failure) when absent.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const std::size_t from = text.find(before);
  EXPECT_NE(from, std::string::npos) << before << " in: " << text;
  if (from == std::string::npos) return "";
  const std::size_t start = from + before.size();
  const std::size_t end = text.find(after, start);
  EXPECT_NE(end, std::string::npos) << after << " in: " << text;
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The repaired set with its parameter file under `name`.
void make_set_named(const TempDir& dir, const std::string& name) {
  make_repaired_set(dir);
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
    std::filesystem::create_directory(dir.file(name.substr(0, slash)));
  }
  if (name != "TABLEDEF.DAT") {
    ASSERT_EQ(std::rename(dir.file("TABLEDEF.DAT").c_str(), dir.file(name).c_str()), 0);
  }
}

// The files of a directory below `dir`.
checkfix::FileMap files_of(const TempDir& dir, const std::string& below = "") {
  checkfix::FileMap files;
  const std::filesystem::path root = below.empty() ? dir.path() : dir.file(below);
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    files[name] = dir.read(below.empty() ? name : below + "/" + name);
  }
  return files;
}

}  // namespace printed

// A word quoted for the shell is that word again when the shell has read it, whatever it holds.
TEST(CheckAdviceE2eTest, AQuotedWordIsTheWordTheShellReads) {
  const std::string words[] = {"SHOP.PAR", "my shop.par", "it's.par", "$HOME", "`id`",
                               "a*b",      "~x",          "a;b",      "\"q\"", "caf\xC3\xA9",
                               "a\\b",     "x\ty",        "-x.par",   ""};
  TempDir dir;
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    const ProgramResult got =
        run_binary("/bin/sh", dir, {"-c", "printf '%s|' " + qv::shell_word(w)});
    EXPECT_EQ(got.exit_status, 0) << got.errors;
    EXPECT_EQ(got.output, w + "|");
  }
  EXPECT_EQ(qv::shell_word("SHOP.PAR"), "SHOP.PAR");  // a plain name stays as it is
  EXPECT_EQ(qv::shell_word("it's"), "'it'\\''s'");
}

// The advice names the parameter file as the user gave it, left out where it is TABLEDEF.DAT,
// quoted where the shell would take it apart, behind "--" where it begins with '-'; the printed
// command, run through the shell, is the forced run that repairs the file.
TEST(CheckAdviceE2eTest, TheAdviceNamesTheParameterFileAsGiven) {
  struct Case {
    std::string name;
    std::string command;  // as the advice prints it
  };
  const Case cases[] = {
      {"TABLEDEF.DAT", "qvault-rebuild --force"},
      {"SHOP.PAR", "qvault-rebuild --force SHOP.PAR"},
      {"my shop.par", "qvault-rebuild --force 'my shop.par'"},
      {"it's $HOME.par", "qvault-rebuild --force 'it'\\''s $HOME.par'"},
      {"-x.par", "qvault-rebuild --force -- -x.par"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    printed::make_set_named(dir, c.name);
    Bytes dat = dir.read("CUST.DAT");
    FileHeader h = checkfix::header_of(dat);
    h.set_active_count(h.active_count() + 2);
    checkfix::put_header(dat, h);
    dir.write("CUST.DAT", dat);
    const ProgramResult check = run_check(dir, {"--", c.name});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.errors, "");
    EXPECT_EQ(check.output,
              "CUST.DAT: active count is 36; the file holds 34 active records. Run " + c.command +
                  ": a plain run does not rescan a data file whose header is clean, a forced run "
                  "rescans every data file and re-creates every index.\n"
                  "CUST.DAT: 1 finding (fixed-length data file, 34 active records, 6 deleted "
                  "records).\n" +
                  kCustIdx + kCustMember + kVar + "qvault-check: 5 files checked, 1 finding.\n");
    const ProgramResult run = printed::run_in_shell(dir, c.command);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_TRUE(run.output.ends_with("End Of Rebuild.\n")) << run.output;
    const ProgramResult after = run_check(dir, {"--", c.name});
    EXPECT_EQ(after.exit_status, 0) << after.output;
    checkfix::expect_trees_sound(printed::files_of(dir));
  }
}

// Damage that no run repairs: the advice's salvage command, run through the shell as printed,
// makes NAME.salvaged beside the data file; the salvage's own next command and the rebuild the
// advice names there repair the set, which then checks consistent with sound trees. The
// parameter file's name holds what a shell would take apart; in a directory of its own, its copy
// in the output has its last name only.
TEST(CheckAdviceE2eTest, TheSalvageAdviceRunsAsPrinted) {
  for (const std::string name : {"TABLEDEF.DAT", "shop's set.par", "conf/shop's set.par"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    printed::make_set_named(dir, name);
    salvagecase::damage_mark_in_data(dir);
    const std::string last = qv::last_name(name);
    const std::string quoted = qv::shell_word(last);
    const std::string rebuild_there =
        name == "TABLEDEF.DAT" ? "qvault-rebuild" : "qvault-rebuild " + quoted;
    const ProgramResult check = run_check(dir, {name});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_NE(check.output.find("VAR.DAT: area at 600 has an unknown record mark 0x1234. "
                                "qvault-rebuild stops on this file with error 123 on every run "
                                "and leaves it as it is. Copy every readable record into a new "
                                "directory with qvault-salvage " +
                                qv::shell_word(name) + " VAR.DAT.salvaged, then run " +
                                rebuild_there + " there (docs/salvage.md).\n"),
              std::string::npos)
        << check.output;

    const std::string salvage_command = printed::between(check.output, "directory with ", ", then");
    const ProgramResult salvage = printed::run_in_shell(dir, salvage_command);
    EXPECT_EQ(salvage.exit_status, 1) << salvage.output << salvage.errors;
    EXPECT_EQ(salvage.errors, "");
    const std::string next = printed::between(salvage.output, ". Next: ", " (it rescans");
    EXPECT_EQ(next, "cd VAR.DAT.salvaged && qvault-rebuild " + quoted);
    EXPECT_TRUE(dir.exists("VAR.DAT.salvaged/VAR.DAT"));
    EXPECT_TRUE(dir.exists("VAR.DAT.salvaged/CUST.DAT"));
    EXPECT_TRUE(dir.exists("VAR.DAT.salvaged/" + last));

    const std::string rebuild_command =
        "cd VAR.DAT.salvaged && " + printed::between(check.output, ", then run ", " there");
    EXPECT_EQ(rebuild_command, "cd VAR.DAT.salvaged && " + rebuild_there);
    const ProgramResult rebuild = printed::run_in_shell(dir, rebuild_command);
    EXPECT_EQ(rebuild.exit_status, 0) << rebuild.errors;
    EXPECT_TRUE(rebuild.output.ends_with("End Of Rebuild.\n")) << rebuild.output;
    const ProgramResult after =
        printed::run_in_shell(dir, "cd VAR.DAT.salvaged && qvault-check " + quoted);
    EXPECT_EQ(after.exit_status, 0) << after.output;
    checkfix::expect_trees_sound(printed::files_of(dir, "VAR.DAT.salvaged"));
  }
}

namespace interrupted {

// The set as an interrupted run can leave it: the run marker, CUST.DAT rescanned after 28 of its
// active records were deleted, and the CUST.IDX of before (its host and its member), whose
// entries for those records point to deleted slots.
void make_set(const TempDir& dir, const std::string& parameter_file = "TABLEDEF.DAT") {
  make_repaired_set(dir);
  const Bytes index_before = dir.read("CUST.IDX");
  Bytes dat = dir.read("CUST.DAT");
  int deleted = 0;
  for (int i = 0; i < checkfix::kFixedSlots && deleted < 28; ++i) {
    if (dat[checkfix::slot_position(i)] == kDeletedRecordByte) continue;
    dat[checkfix::slot_position(i)] = kDeletedRecordByte;
    ++deleted;
  }
  FileHeader h = checkfix::header_of(dat);
  h.set_update_flag(kUpdateFlagInProgress);  // the next run rescans the file
  checkfix::put_header(dat, h);
  dir.write("CUST.DAT", dat);
  ASSERT_TRUE(run_rebuild_output(dir, {}).ends_with("End Of Rebuild.\n"));
  dir.write("CUST.IDX", index_before);
  if (parameter_file != "TABLEDEF.DAT") {
    ASSERT_EQ(std::rename(dir.file("TABLEDEF.DAT").c_str(), dir.file(parameter_file).c_str()), 0);
  }
  dir.write_text(parameter_file + ".rebuilding", "");
}

}  // namespace interrupted

// After an interrupted run an index has a finding per entry: each file says once per cause how
// many, with thousands separators, and once what to do, which is the plain run again (it finds
// the marker and re-creates every index). -v lists them one by one, and the JSON document counts
// them per cause. The advice works: the run it names leaves a consistent set.
TEST(CheckAdviceE2eTest, AnInterruptedRunGivesOneFindingPerCause) {
  for (const std::string name : {"TABLEDEF.DAT", "SHOP.PAR"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    interrupted::make_set(dir, name);
    const std::string rebuild =
        name == "TABLEDEF.DAT" ? "qvault-rebuild" : "qvault-rebuild " + name;
    const std::string advice = "Run " + rebuild +
                               ": a run that finds the run marker rescans every data file and "
                               "re-creates every index.\n";
    const ProgramResult check = run_check(dir, {name});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.errors, "");
    EXPECT_EQ(check.output,
              name + ".rebuilding: a rebuild over " + name +
                  " was interrupted: it leaves this marker until it has processed every line. "
                  "Run " +
                  rebuild +
                  " again: a run that finds the marker rescans every data file and re-creates "
                  "every index.\n" +
                  name + ".rebuilding: 1 finding (run marker).\n" +
                  "CUST.DAT: consistent (fixed-length data file, 6 active records, 34 deleted "
                  "records).\n"
                  "CUST.IDX: 28 entries whose records are not active: the run that built this "
                  "index was interrupted.\n"
                  "CUST.IDX: " +
                  advice +
                  "CUST.IDX: 28 findings (index file, 34 entries).\n"
                  "CUST.IDX member 1: 28 entries whose records are not active: the run that "
                  "built this index was interrupted.\n"
                  "CUST.IDX member 1: the index holds 34 entries for 6 records with a key.\n"
                  "CUST.IDX member 1: " +
                  advice + "CUST.IDX member 1: 29 findings (index member, 34 entries).\n" + kVar +
                  "qvault-check: 6 files checked, 58 findings.\n");

    const ProgramResult verbose = run_check(dir, {"-v", name});
    EXPECT_EQ(verbose.exit_status, 1);
    std::size_t one_by_one = 0;
    for (std::size_t at = verbose.output.find("\nCUST.IDX: the entry with key ");
         at != std::string::npos;
         at = verbose.output.find("\nCUST.IDX: the entry with key ", at + 1)) {
      ++one_by_one;
    }
    EXPECT_EQ(one_by_one, 20u) << verbose.output;
    EXPECT_NE(verbose.output.find("\nCUST.IDX: 8 further findings not shown.\n"), std::string::npos)
        << verbose.output;
    EXPECT_NE(verbose.output.find(", which holds a deleted record. " + advice), std::string::npos)
        << verbose.output;

    const nlohmann::json doc = nlohmann::json::parse(run_check(dir, {"--json", name}).output);
    const nlohmann::json& cust_idx = doc.at("files").at(2);
    EXPECT_EQ(cust_idx.at("file"), "CUST.IDX");
    EXPECT_EQ(cust_idx.at("finding_count"), 28);
    EXPECT_EQ(cust_idx.at("causes"),
              nlohmann::json::parse(R"([{"code":"entry-record","count":28}])"));
    EXPECT_EQ(doc.at("files").at(0).at("causes"),
              nlohmann::json::parse(R"([{"code":"run-marker","count":1}])"));

    EXPECT_TRUE(printed::run_in_shell(dir, rebuild).output.ends_with("End Of Rebuild.\n"));
    EXPECT_TRUE(check_consistent(dir, {name}));
    checkfix::expect_trees_sound(printed::files_of(dir));
  }
}

// A leftover marker beside a file that stops every run, here a variable-length file whose last
// record is cut off by the end of the file: every run that finds the marker rescans the file and
// stops on it with 123, so "run qvault-rebuild again" is no advice, and the marker's advice points
// to the file's, which names the cut record.
TEST(CheckAdviceE2eTest, AMarkerBesideACutRecordPointsToThatFilesAdvice) {
  TempDir dir;
  make_repaired_set(dir);
  Bytes dat = dir.read("VAR.DAT");
  std::uint32_t last = 0;
  std::uint16_t used = 0;
  std::uint16_t length = 0;
  for (const enginefile::AreaAt& a : enginefile::variable_areas(dat).areas) {
    if (a.mark.mark == kMarkActive && a.mark.used_length > 1) {
      last = a.position;
      used = a.mark.used_length;
      length = a.mark.area_length;
    }
  }
  ASSERT_GT(last, 0u);
  // The data ends with that record's area, and the file half-way into the record.
  FileHeader h = checkfix::header_of(dat);
  h.set_logical_end(last + length - 1u);
  h.set_physical_end(last + length - 1u);
  checkfix::put_header(dat, h);
  dat.resize(last + used / 2u);
  dir.write("VAR.DAT", dat);
  dir.write_text("TABLEDEF.DAT.rebuilding", "");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProgramResult check = run_check(dir);
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_TRUE(check.output.starts_with(
        "TABLEDEF.DAT.rebuilding: a rebuild over TABLEDEF.DAT was interrupted: it leaves this "
        "marker until it has processed every line. A rebuild that finds the marker rescans every "
        "data file, but it stops again on a file below that no run can repair: follow that "
        "file's advice.\n"))
        << check.output;
    EXPECT_NE(
        check.output.find("VAR.DAT: active record at " + std::to_string(last) + " (" +
                          std::to_string(used) + " bytes) is cut off by the end of the file (" +
                          std::to_string(dat.size()) +
                          " bytes). Restore the file from a backup, or salvage it with "
                          "qvault-salvage TABLEDEF.DAT VAR.DAT.salvaged: qvault-rebuild stops on "
                          "this file with error 123, since the end of an active record is "
                          "missing.\n"),
        std::string::npos)
        << check.output;
    // The advice is true: the run stops on the file, and the marker stays.
    EXPECT_TRUE(run_rebuild_output(dir, {}, kStopsOnVar)
                    .ends_with("End Of Rebuild - Error Code 123  File 3\n"));
    EXPECT_TRUE(dir.exists("TABLEDEF.DAT.rebuilding"));
  }
}

// The same mark with nothing but fill behind it ends the data: a forced run repairs that, and the
// advice says so instead of the salvage.
TEST(CheckAdviceE2eTest, ADamagedMarkBeforeFillIsForTheForcedRun) {
  TempDir dir;
  make_repaired_set(dir);
  Bytes dat = dir.read("VAR.DAT");
  const std::uint32_t p = salvagecase::area_position(dat, 20);
  // Everything from the third byte of the mark to the end of the file becomes 0xFF, and the next
  // line sets the two bytes left over. Unlike in damage_mark_in_data, no later area remains, so
  // the data can end at this mark.
  std::fill(dat.begin() + (p - kRecordMarkSize) + 2, dat.end(), std::uint8_t{0xFF});
  store_u16_le(&dat[p - kRecordMarkSize], 0x1234);
  dir.write("VAR.DAT", dat);
  const ProgramResult check = run_check(dir);
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.output.find("qvault-salvage"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("Run qvault-rebuild --force"), std::string::npos) << check.output;
  EXPECT_TRUE(run_rebuild_output(dir, {"--force"}).ends_with("End Of Rebuild.\n"));
  const ProgramResult after = run_check(dir);
  // Consistent here means that the files agree with each other. The areas overwritten with fill
  // are gone, so the counts from before the damage are not expected again.
  EXPECT_EQ(after.exit_status, 0) << after.output;
}

}  // namespace
}  // namespace qv::test
