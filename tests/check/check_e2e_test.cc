// tests/check/check_e2e_test.cc: the qvault-check binary after the qvault-rebuild binary, in a
// fresh directory: whole outputs compared exactly, exit statuses, the JSON document parsed back,
// and files made read-only that keep their bytes and modification times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

using checkfix::Bytes;
using checkfix::make_repaired_set;

// Counts follow from the fixture: of 40 slots, those with i % 7 == 3 (3, 10, 17, 24, 31, 38) are
// deleted, which leaves 34 active records and as many entries in both CUST.IDX trees. The total of
// 5 counts the index member as a file of its own, although it lives inside CUST.IDX.
const char* const kConsistent =
    "CUST.DAT: consistent (fixed-length data file, 34 active records, 6 deleted records).\n"
    "CUST.IDX: consistent (index file, 34 entries).\n"
    "CUST.IDX member 1: consistent (index member, 34 entries).\n"
    "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 index "
    "nodes).\n"
    "VAR.IDX: consistent (index file, 45 entries).\n"
    "qvault-check: 5 files checked, consistent.\n";

TEST(CheckE2eTest, RepairedSetIsConsistent) {
  TempDir dir;
  make_repaired_set(dir);
  const ProgramResult check = run_check(dir);
  EXPECT_TRUE(check.exited);
  EXPECT_EQ(check.exit_status, 0);
  // The whole text is compared, so the order of the files, the wording and the closing total are
  // all part of what this test holds fixed.
  EXPECT_EQ(check.output, kConsistent);
  EXPECT_EQ(check.errors, "");
}

// Every file of the set read-only: the checker still checks it all, and no byte and no
// modification time changes.
TEST(CheckE2eTest, NeverWrites) {
  TempDir dir;
  make_repaired_set(dir);
  // Damage that a writing checker might be tempted to repair: a data file left open.
  Bytes dat = dir.read("CUST.DAT");
  // Byte 16 of the data file is the header's update flag; FindingsGiveStatusOne makes the same
  // poke and shows it reported as "update flag 0xff". It must follow the rebuild, which runs
  // inside make_repaired_set.
  dat[16] = kUpdateFlagInProgress;
  dir.write("CUST.DAT", dat);
  struct Seen {
    Bytes bytes;
    // Kept with its nanoseconds, so that rewriting a file with identical bytes shows up even
    // within the same second.
    struct timespec mtime;
  };
  std::map<std::string, Seen> before;
  // The snapshot is taken after the damage, so the flagged CUST.DAT is the state to be preserved.
  // The list also covers TABLEDEF.DAT, which the fixture writes beside the data files.
  for (const std::string& name : dir.list()) {
    // Changing the mode does not touch the modification time. A privileged user can write to a
    // 0444 file all the same, so the comparisons after the runs are needed as well as the mode.
    ASSERT_EQ(::chmod(dir.file(name).c_str(), 0444), 0);
    struct stat st;
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    before[name] = Seen{dir.read(name), st.st_mtim};
  }
  // Plain text, text with trees and JSON run one after another on the same files. Status 1 is
  // expected from all three: had an earlier run cleared the update flag, a later one would find
  // nothing wrong and return 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--stats"}, {"--json", "--stats"}}) {
    const ProgramResult check = run_check(dir, args);
    EXPECT_EQ(check.exit_status, 1);
  }
  for (const auto& [name, seen] : before) {
    SCOPED_TRACE(name);
    struct stat st;
    // A file that was removed fails here, since its name comes from the snapshot and not from a
    // new listing.
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(dir.read(name), seen.bytes);
    EXPECT_EQ(st.st_mtim.tv_sec, seen.mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, seen.mtime.tv_nsec);
  }
  // With the loop having shown that the old names still exist, equal counts rule out an extra
  // file, such as a temporary one left behind.
  EXPECT_EQ(dir.list().size(), before.size());
  for (const std::string& name : dir.list()) ::chmod(dir.file(name).c_str(), 0644);
}

TEST(CheckE2eTest, StatsShowTheShapeOfEveryTree) {
  TempDir dir;
  make_repaired_set(dir);
  const ProgramResult check = run_check(dir, {"--stats"});
  EXPECT_EQ(check.exit_status, 0);
  // The fill figures can be checked by hand. In CUST.IDX four leaves of 7 entries and one of 6
  // make 34, and (4 * 84.0 + 72.0) / 5 = 81.6. Bars are scaled to the fullest bucket, which gets
  // 40 marks: 1 leaf against 4 gives 10, and 1 against 3 gives 14, 13.3 rounded up. CUST.DAT has
  // no tree lines, while VAR.DAT shows the tree of its free areas, whose 23 entries match its 23
  // free areas.
  EXPECT_EQ(check.output,
            "CUST.DAT: consistent (fixed-length data file, 34 active records, 6 deleted records).\n"
            "CUST.IDX: consistent (index file, 34 entries).\n"
            "  tree: 2 levels, 6 nodes (5 leaves), 34 entries\n"
            "  leaf fill: average 81.6%, minimum 72.0%, maximum 84.0%\n"
            "      0-9% 0\n"
            "    10-19% 0\n"
            "    20-29% 0\n"
            "    30-39% 0\n"
            "    40-49% 0\n"
            "    50-59% 0\n"
            "    60-69% 0\n"
            "    70-79% ########## 1\n"
            "    80-89% ######################################## 4\n"
            "   90-100% 0\n"
            "CUST.IDX member 1: consistent (index member, 34 entries).\n"
            "  tree: 2 levels, 6 nodes (5 leaves), 34 entries\n"
            "  leaf fill: average 85.0%, minimum 75.0%, maximum 87.5%\n"
            "      0-9% 0\n"
            "    10-19% 0\n"
            "    20-29% 0\n"
            "    30-39% 0\n"
            "    40-49% 0\n"
            "    50-59% 0\n"
            "    60-69% 0\n"
            "    70-79% ########## 1\n"
            "    80-89% ######################################## 4\n"
            "   90-100% 0\n"
            "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 "
            "index nodes).\n"
            "  tree: 2 levels, 3 nodes (2 leaves), 23 entries\n"
            "  leaf fill: average 63.9%, minimum 50.0%, maximum 77.8%\n"
            "      0-9% 0\n"
            "    10-19% 0\n"
            "    20-29% 0\n"
            "    30-39% 0\n"
            "    40-49% 0\n"
            "    50-59% ######################################## 1\n"
            "    60-69% 0\n"
            "    70-79% ######################################## 1\n"
            "    80-89% 0\n"
            "   90-100% 0\n"
            "VAR.IDX: consistent (index file, 45 entries).\n"
            "  tree: 2 levels, 5 nodes (4 leaves), 45 entries\n"
            "  leaf fill: average 86.5%, minimum 69.2%, maximum 92.3%\n"
            "      0-9% 0\n"
            "    10-19% 0\n"
            "    20-29% 0\n"
            "    30-39% 0\n"
            "    40-49% 0\n"
            "    50-59% 0\n"
            "    60-69% ############## 1\n"
            "    70-79% 0\n"
            "    80-89% 0\n"
            "   90-100% ######################################## 3\n"
            "qvault-check: 5 files checked, consistent.\n");
}

// Findings: one line each with the advice, the file's summary line, status 1.
TEST(CheckE2eTest, FindingsGiveStatusOne) {
  TempDir dir;
  make_repaired_set(dir);
  Bytes dat = dir.read("CUST.DAT");
  dat[16] = kUpdateFlagInProgress;
  dir.write("CUST.DAT", dat);
  // An empty file has no header to read, so its summary line says just "index file", without an
  // entry count.
  dir.write("VAR.IDX", {});
  const ProgramResult check = run_check(dir);
  EXPECT_EQ(check.exit_status, 1);
  // The two kinds of damage stay separate: CUST.DAT still reports its record counts, and CUST.IDX
  // and VAR.DAT remain consistent. One finding in each damaged file gives the total of 2.
  EXPECT_EQ(check.output,
            "CUST.DAT: was not closed after a change (update flag 0xff). Run qvault-rebuild, "
            "which rescans the file and re-creates its indexes.\n"
            "CUST.DAT: 1 finding (fixed-length data file, 34 active records, 6 deleted records).\n"
            "CUST.IDX: consistent (index file, 34 entries).\n"
            "CUST.IDX member 1: consistent (index member, 34 entries).\n"
            "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 "
            "index nodes).\n"
            "VAR.IDX: is shorter than its 64-byte header (0 bytes). Run qvault-rebuild, which "
            "re-creates it.\n"
            "VAR.IDX: 1 finding (index file).\n"
            "qvault-check: 5 files checked, 2 findings.\n");
  // Findings are results, not failures to run, so they belong on standard output and standard
  // error stays empty.
  EXPECT_EQ(check.errors, "");
}

// The checker's document parsed back: exactly one JSON value and a newline.
using Json = nlohmann::json;
// Uses EXPECT checks because the fatal ASSERT forms need a function that returns void. After a
// failed check it still returns a value for the caller to examine.
Json parse(const std::string& text) {
  EXPECT_FALSE(text.empty());
  // Calling back() on an empty string is undefined, so empty output is compared as '?', which
  // fails the check without reading anything.
  EXPECT_EQ(text.empty() ? '?' : text.back(), '\n');
  EXPECT_TRUE(Json::accept(text)) << text;
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // is not an object.
  return Json::parse(text, nullptr, false);
}

TEST(CheckE2eTest, JsonIsOneDocumentWithTheSameFacts) {
  TempDir dir;
  make_repaired_set(dir);
  // A delete chain that loops.
  Bytes dat = dir.read("CUST.DAT");
  const FileHeader h = checkfix::header_of(dat);
  // Slot 3 is the first deleted slot, and the link to the next deleted record starts one byte into
  // it. Pointing that link at the head of the chain closes a loop wherever slot 3 stands in the
  // chain: a walk from the head reaches slot 3 and returns to the head. The deleted marks are
  // untouched, so the counts stay 34 and 6.
  store_u32_le(&dat[checkfix::slot_position(3) + 1], h.delete_chain());
  dir.write("CUST.DAT", dat);
  const ProgramResult check = run_check(dir, {"--json", "--stats"});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.errors, "");
  const Json doc = parse(check.output);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("parameter_file").get<std::string>(), "TABLEDEF.DAT");
  // Numbers are read as double throughout, which accepts an integer or a fractional form in the
  // document.
  EXPECT_EQ(doc.at("status").get<double>(), 1);
  EXPECT_EQ(doc.at("finding_count").get<double>(), 1);
  const Json& files = doc.at("files");
  ASSERT_EQ(files.size(), 5u);
  // CUST.IDX appears twice, first for the host index and then for its member; the kind and the
  // member number tell the entries apart.
  const char* names[] = {"CUST.DAT", "CUST.IDX", "CUST.IDX", "VAR.DAT", "VAR.IDX"};
  const char* kinds[] = {"data", "index", "member", "data", "index"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files.at(i).at("file").get<std::string>(), names[i]);
    EXPECT_EQ(files.at(i).at("kind").get<std::string>(), kinds[i]);
    EXPECT_EQ(files.at(i).at("consistent").get<bool>(), i != 0);
  }
  EXPECT_EQ(files.at(2).at("member").get<double>(), 1);
  const Json& cust = files.at(0);
  ASSERT_EQ(cust.at("findings").size(), 1u);
  EXPECT_EQ(cust.at("findings").at(0).at("code").get<std::string>(), "delete-chain-cycle");
  EXPECT_EQ(cust.at("findings").at(0).at("message").get<std::string>(),
            "delete chain does not end: it runs in a cycle through the deleted records");
  EXPECT_EQ(cust.at("findings").at(0).at("advice").get<std::string>(),
            "Run qvault-rebuild --force: a plain run does not rescan a data file whose header is "
            "clean, a forced run rescans every data file and re-creates every index");
  EXPECT_EQ(cust.at("facts").at("active_records").get<double>(), 34);
  EXPECT_EQ(cust.at("facts").at("deleted_records").get<double>(), 6);
  // A fixed-length data file holds no tree, so the key is absent even though --stats was given.
  EXPECT_FALSE(cust.contains("stats"));
  const Json& stats = files.at(1).at("stats");
  EXPECT_EQ(stats.at("levels").get<double>(), 2);
  EXPECT_EQ(stats.at("nodes").get<double>(), 6);
  EXPECT_EQ(stats.at("leaves").get<double>(), 5);
  EXPECT_EQ(stats.at("entries").get<double>(), 34);
  // Exact equality works because the document carries the average rounded to one decimal, and 81.6
  // parses to the same double as the literal.
  EXPECT_EQ(stats.at("leaf_fill").at("average").get<double>(), 81.6);
  ASSERT_EQ(stats.at("leaf_fill").at("histogram").size(), 10u);
  // Ten buckets of ten percent: index 8 is 80-89%, where the four leaves filled to 84% fall.
  EXPECT_EQ(stats.at("leaf_fill").at("histogram").at(8).get<double>(), 4);
  EXPECT_TRUE(files.at(3).contains("stats"));  // the free-space index
}

// File names come back byte for byte: a UTF-8 name as it stands, a name that is not UTF-8 through
// its _hex member (and shown with U+FFFD); the document stays valid either way.
TEST(CheckE2eTest, JsonNamesRoundTrip) {
  struct Case {
    const char* name;
    bool utf8;
    const char* shown;
  };
  // The second name needs JSON escapes for its quote and backslash. In the third, a lone E9
  // becomes one U+FFFD. In the last, C3 lacks its continuation byte and is replaced while the "("
  // after it survives; ED A0 80 encodes a surrogate, which UTF-8 forbids, and its three bytes
  // become three U+FFFD.
  const Case cases[] = {
      {"VARcaf\xC3\xA9.DAT", true, "VARcaf\xC3\xA9.DAT"},
      {"VAR\"\\x.DAT", true, "VAR\"\\x.DAT"},
      {"VARcaf\xE9.DAT", false, "VARcaf\xEF\xBF\xBD.DAT"},
      {"VAR\xC3(\xED\xA0\x80.DAT", false,
       "VAR\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.DAT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    make_repaired_set(dir);
    // The rename comes after the repair, so the contents are sound and just the name varies. The
    // parameter file must then be rewritten to match, or the checker would look for VAR.DAT.
    ASSERT_EQ(::rename(dir.file("VAR.DAT").c_str(), dir.file(k.name).c_str()), 0);
    enginefile::ParameterFile p = checkfix::set_parameters();
    p.data_files[1].name = k.name;
    dir.write_text("TABLEDEF.DAT", enginefile::parameter_text(p));
    const ProgramResult check = run_check(dir, {"--json"});
    EXPECT_EQ(check.exit_status, 0) << check.output;
    const Json doc = parse(check.output);
    const Json& var = doc.at("files").at(3);
    EXPECT_EQ(var.at("file").get<std::string>(), k.shown);
    EXPECT_EQ(var.at("consistent").get<bool>(), true);
    if (k.utf8) {
      EXPECT_FALSE(var.contains("file_hex"));
      continue;
    }
    const std::string hex = var.at("file_hex").get<std::string>();
    std::string bytes;
    // Two digits make one byte: "E9" gives 233, stored as the char E9. An odd digit at the end is
    // skipped here and caught by the length check below, as 2n + 1 digits decode to n bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(bytes, k.name);
    EXPECT_EQ(hex.size(), 2 * bytes.size());
  }
}

TEST(CheckE2eTest, JsonReportsWhyNothingWasChecked) {
  TempDir dir;
  // The directory is empty, so the named file cannot be opened, and the quote in its name has to
  // be escaped in the document.
  const ProgramResult check = run_check(dir, {"--json", "NO\"SUCH.DAT"});
  EXPECT_EQ(check.exit_status, 2);
  // With --json the reason travels inside the document on standard output; without it, the same
  // kind of failure is written to standard error, as UsageAndParameterErrors shows.
  EXPECT_EQ(check.errors, "");
  const Json doc = parse(check.output);
  EXPECT_EQ(doc.at("parameter_file").get<std::string>(), "NO\"SUCH.DAT");
  EXPECT_EQ(doc.at("status").get<double>(), 2);
  EXPECT_EQ(doc.at("error").at("code").get<double>(), 102);
  EXPECT_EQ(doc.at("error").at("file").get<double>(), 0);
  // The list is present but empty, so a reader can loop over it without first testing for an
  // error.
  EXPECT_EQ(doc.at("files").size(), 0u);
}

// Usage and parameter problems: status 2, the reason on standard error, nothing on standard
// output; --help and --version on standard output with status 0.
TEST(CheckE2eTest, UsageAndParameterErrors) {
  TempDir dir;
  dir.write_text("BAD.DAT", "6 2 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    // A std::string, unlike out, because one expected message contains the path of the temporary
    // directory, known only at run time.
    std::string err;
  };
  // Wrong options and surplus arguments are followed by the usage line; parameter file problems
  // are not. The 36-character name does not exist here either, yet the message gives its length as
  // the reason, under the same code 102 as a missing file.
  const Case cases[] = {
      {{"--bogus"},
       2,
       "",
       "qvault-check: unknown option '--bogus'\n"
       "Usage: qvault-check [--stats] [--json] [-v] [--progress | --no-progress] "
       "[PARAMETER-FILE]\n"},
      {{"A.DAT", "B.DAT"},
       2,
       "",
       "qvault-check: more than one parameter file given\n"
       "Usage: qvault-check [--stats] [--json] [-v] [--progress | --no-progress] "
       "[PARAMETER-FILE]\n"},
      {{},
       2,
       "",
       "qvault-check: cannot check: parameter file TABLEDEF.DAT: Error Code 102  File 0 (the "
       "parameter file cannot be opened: does not exist in the current directory (" +
           dir.path() + "), against which the parameter file's names are taken)\n"},
      {{"BAD.DAT"},
       2,
       "",
       "qvault-check: cannot check: parameter file BAD.DAT: Error Code 103  File 0 (the start-up "
       "line is incomplete)\n"},
      {{"A-NAME-OF-MORE-THAN-THIRTY-ONE-CHARS"},
       2,
       "",
       "qvault-check: cannot check: parameter file A-NAME-OF-MORE-THAN-THIRTY-ONE-CHARS: Error "
       "Code 102  File 0 (the parameter file cannot be opened: the name has 36 characters; names "
       "hold at most 31)\n"},
      {{"--version"}, 0, "qvault-check 4.3 (q-vault files with header stamp 97)\n", ""},
  };
  for (const Case& k : cases) {
    // The case without arguments has no args[0] to read, so it gets a label of its own.
    SCOPED_TRACE(k.args.empty() ? std::string("no arguments") : k.args[0]);
    const ProgramResult check = run_check(dir, k.args);
    EXPECT_TRUE(check.exited);
    EXPECT_EQ(check.exit_status, k.status);
    EXPECT_EQ(check.output, k.out);
    EXPECT_EQ(check.errors, k.err);
  }
  const ProgramResult help = run_check(dir, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test.
  EXPECT_EQ(help.output.rfind("Usage: qvault-check [--stats] [--json] [-v] [--progress | "
                              "--no-progress] [PARAMETER-FILE]\n",
                              0),
            0u);
  EXPECT_NE(help.output.find("Exit status: 0 when everything is consistent, 1 when a finding"),
            std::string::npos);
  // The leading newline and the trailing blanks pin the options to the start of a line and their
  // descriptions to a common column.
  for (const char* option : {"\n  -v, --verbose  ", "\n  --progress     ", "\n  --no-progress  "}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(help.output.ends_with("\nEvery code: man qvault-codes.\n")) << help.output;
}

}  // namespace
}  // namespace qv::test
