// The built program, run in a fresh directory: the whole console output of runs over the sound
// set, with each parameter file error in turn, and in each layout of the parameter file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/spine_scenario.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;

class SpineRun : public ::testing::Test {
 protected:
  void put_sound_set() {
    for (const auto& [name, bytes] : spine::sound_files()) dir.write(name, bytes);
  }
  // Runs the program: exit status 0 and `errors` on standard error (nothing unless given).
  std::string run(const std::vector<std::string>& args, const std::string& errors = "") {
    return run_rebuild_output(dir, args, errors);
  }

  TempDir dir;
};

// A parameter file that does not exist: standard error names it, the reason the system gives
// and what to do; standard output and the status stay the same.
constexpr const char* kNoTableDef =
    "qvault-rebuild: cannot open TABLEDEF.DAT (the parameter file): No such file or directory. "
    "Give the parameter file's name, or run in the directory that holds it.\n";

TEST_F(SpineRun, NoArgumentUsesTableDef) {
  EXPECT_EQ(run({}, kNoTableDef), run_preamble() + run_verdict(102, 0));

  put_sound_set();
  dir.write_text("TABLEDEF.DAT", ef::parameter_text(spine::sound_parameters()));
  EXPECT_EQ(run({}), run_preamble() + spine::sound_walk() + run_verdict());
  EXPECT_TRUE(check_consistent(dir));
}

TEST_F(SpineRun, MissingParameterFile) {
  EXPECT_EQ(run({"PARAM.DAT"},
                "qvault-rebuild: cannot open PARAM.DAT (the parameter file): No "
                "such file or directory. Give the parameter file's name, or run in "
                "the directory that holds it.\n"),
            run_preamble("PARAM.DAT") + run_verdict(102, 0));
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST_F(SpineRun, StartUpLineOnly) {
  dir.write_text("PARAM.DAT", "6 0 2 0\n");
  EXPECT_EQ(run({"PARAM.DAT"}), run_preamble("PARAM.DAT") + run_verdict());
}

TEST_F(SpineRun, EveryLayoutReadsTheSame) {
  put_sound_set();
  const auto files = spine::sound_files();
  for (ef::Layout layout :
       {ef::Layout::kLinePerLine, ef::Layout::kOneLine, ef::Layout::kFieldPerLine}) {
    SCOPED_TRACE(static_cast<int>(layout));
    dir.write_text("PARAM.DAT", ef::parameter_text(spine::sound_parameters(), layout));
    EXPECT_EQ(run({"PARAM.DAT"}), run_preamble("PARAM.DAT") + spine::sound_walk() + run_verdict());
    for (const auto& [name, bytes] : files) EXPECT_EQ(dir.read(name), bytes) << name;
    EXPECT_TRUE(check_consistent(dir, {"PARAM.DAT"}));
  }
}

// Sizes above 32767 are read as the unsigned sizes they are: the data file's extension size is
// corrected to 40000 (a header fix that needs no rescan), and nothing else changes.
TEST_F(SpineRun, ExtensionSizeAbove32767) {
  put_sound_set();
  ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
  lines[spine::kCustLine][3] = "40000";
  dir.write_text("PARAM.DAT", ef::render(lines));
  EXPECT_EQ(run({"PARAM.DAT"}), run_preamble("PARAM.DAT") + spine::sound_walk() + run_verdict());
  const ef::Bytes cust = dir.read("CUST.DAT");
  EXPECT_EQ(ef::header_at(cust).extension_size(), 40000);
  ef::Bytes expected = spine::sound_files()["CUST.DAT"];
  FileHeader h = ef::header_at(expected);
  h.set_extension_size(40000);
  ef::put_header(expected, h);
  EXPECT_EQ(cust, expected);
  EXPECT_TRUE(check_consistent(dir, {"PARAM.DAT"}));
}

struct LineCase {
  const char* what;
  std::function<void(ef::ParameterLines&)> change;
  std::string walk;  // printed before the failure
  int code;
  int file;
  // What the checker reports after a run that ends with "." (none: the files are consistent).
  std::string findings = "";
  // Standard error: why a field was refused, when it says more than the code.
  std::string errors = "";
};

std::string long_field_note(const std::string& field) {
  return "qvault-rebuild: the field \"" + field + "\" of PARAM.DAT has " +
         std::to_string(field.size()) +
         " characters; names hold at most 31, so its line was refused (the Error Code above)\n";
}

// What the run prints before each line of the sound set is read.
const std::string kBeforeCustIndex = kept_data_file("CUST.DAT");
const std::string kBeforeMember = kBeforeCustIndex + kept_index_file("CUST.IDX");
const std::string kBeforeNotes = kBeforeMember + kept_index_file("CUSTNAME.IDX");
const std::string kBeforeNotesIndex = kBeforeNotes + kept_data_file("NOTES.DAT");

auto set(int line, int field, const std::string& value) {
  return [=](ef::ParameterLines& l) {
    l[static_cast<std::size_t>(line)][static_cast<std::size_t>(field)] = value;
  };
}

const std::string kName32(32, 'N');

// The line that explains the verdict of a refused line: the parameter file, the cause of the
// code, and for a line of data files, indexes, members or segments the verdict that names it.
std::string why_line_refused(int code, int file) {
  // 12 is a data file's, said after the line on the unchanged run (in the case's errors).
  if (code == 0 || code == 2 || code == 12) return "";
  const std::string head = "qvault-rebuild: cannot read PARAM.DAT (the parameter file): ";
  const std::string fix = ". Correct that line of the parameter file and run again.\n";
  const std::string line =
      " (the line of Error Code " + std::to_string(code) + "  File " + std::to_string(file) + ")";
  switch (code) {
    case 103:
      return head +
             "its start-up line is incomplete or not four numbers (or begins with a byte-order "
             "mark)" +
             fix;
    case 104:
      return head +
             "its data files and key files together need more than 40 file numbers. Split the "
             "data or the set: the engine has 32-bit positions and 40 file numbers.\n";
    case 11:
      return head + "its start-up line asks for fewer than 3 buffers or node sectors below 1" + fix;
    case 10:
      return "qvault-rebuild: cannot allocate memory: not enough memory for the engine's blocks. "
             "Free memory, or lower the buffer count or node sectors, and run again.\n";
    case 106:
      return head +
             "a data file line is incomplete, holds a number out of range or a name too long" +
             line + fix;
    case 107:
      return head + "a data file line announces more than 6 keys" + line + fix;
    case 22:
      return head + "a file number is negative or not below the start-up line's count of files" +
             line + fix;
    case 46:
      return head + "a file number is claimed twice" + line + fix;
    case 108:
      return head + "a member line's key number is not its host's plus its ordinal" + line + fix;
    case 109:
      return head + "a key has more than 3 segments" + line + fix;
    case 110:
      return head +
             "a segment line is incomplete, or its segment lies outside what the key can use" +
             line + fix;
    case 111:
      return head + "an index line is incomplete, or its name has more than 31 characters" + line +
             fix;
    case 115:
      return head + "the segment lengths do not add up to the key length" + line + fix;
    case 117:
      return head + "a member line is incomplete" + line + fix;
  }
  return "no line for code " + std::to_string(code);
}

const LineCase kLineCases[] = {
    {"start-up line incomplete",
     [](ef::ParameterLines& l) {
       l = {{"6", "4", "2"}};
     },
     "", 103, 0},
    {"start-up field not a number", set(spine::kStartLine, 2, "two"), "", 103, 0},
    {"41 file numbers", set(spine::kStartLine, 1, "39"), "", 104, 0},
    {"40 file numbers", set(spine::kStartLine, 1, "38"), spine::sound_walk(), 0, 0},
    {"2 buffers", set(spine::kStartLine, 0, "2"), "", 11, 0},
    {"0 node sectors", set(spine::kStartLine, 2, "0"), "", 11, 0},
    {"512 node sectors", set(spine::kStartLine, 2, "512"), "", 10, 0},
    {"no data file line", [](ef::ParameterLines& l) { l.resize(1); }, "", 106, 0},
    // The number as held: the previous data file line's.
    {"data file number not a number", set(spine::kNotesLine, 0, "X"), kBeforeNotes, 106, 2},
    {"data file number beyond 16 bits", set(spine::kCustLine, 0, "65538"), "", 106, 0},
    {"data file name of 32 characters", set(spine::kCustLine, 1, kName32), "", 106, 2, "",
     long_field_note(kName32)},
    {"fixed records of 4 bytes", set(spine::kCustLine, 2, "4"), "", 106, 2},
    {"7 keys", set(spine::kCustLine, 5, "7"), "", 107, 2},
    {"data file number = file count", set(spine::kNotesLine, 0, "6"), kBeforeNotes, 22, 6},
    {"data file number claimed twice", set(spine::kNotesLine, 0, "2"), kBeforeNotes, 46, 2},
    {"index line incomplete (j = 2)", set(spine::kCustNameLine, 2, "twelve"), kBeforeMember, 111,
     2},
    {"index file name of 32 characters", set(spine::kCustIndexLine, 1, kName32), kBeforeCustIndex,
     111, 0, "", long_field_note(kName32)},
    {"index with 4 segments", set(spine::kCustIndexLine, 10, "4"), kBeforeCustIndex, 109, 0},
    // Each line is read when the walk reaches it: a long field of the second data file is
    // noted once the first data file is done, and not at all when the run stops before it.
    {"index file name of 32 characters in the second data file",
     set(spine::kNotesIndexLine, 1, kName32), kBeforeNotesIndex, 111, 0, "",
     long_field_note(kName32)},
    {"a long name after a data file that cannot be opened",
     [](ef::ParameterLines& l) {
       l[spine::kCustLine][1] = "MISSING.DAT";
       l[spine::kNotesIndexLine][1] = kName32;
     },
     "\n\nExamining data file MISSING.DAT.", 12, 2, "",
     // Nothing was changed: the run says which name it could not open where, and takes its
     // marker away; the long name of the line it never reached is not noted.
     "qvault-rebuild: the data file MISSING.DAT cannot be opened in $DIR (the current directory, "
     "against which the parameter file's names are taken); nothing was changed, and the run "
     "removed its marker PARAM.DAT.rebuilding.\n"
     "qvault-rebuild: cannot open MISSING.DAT (file 2): No such file or directory. Run in the "
     "directory that holds the files and give them read and write permission, or restore a "
     "missing data file from a backup.\n"},
    {"index key claimed by the data file", set(spine::kCustNameLine, 0, "2"), kBeforeMember, 46, 2},
    {"index key = file count", set(spine::kNotesIndexLine, 0, "6"), kBeforeNotesIndex, 22, 6},
    {"member line incomplete", set(spine::kCustMemberLine, 6, "x"), kBeforeMember, 117, 1},
    {"member key number n + 2", set(spine::kCustMemberLine, 0, "2"), kBeforeMember, 108, 1},
    {"member with 4 segments", set(spine::kCustMemberLine, 6, "4"), kBeforeMember, 109, 1},
    {"segment line incomplete", set(spine::kCustIndexLine + 2, 2, "zero"), kBeforeCustIndex, 110,
     0},
    {"segment lengths do not add up", set(spine::kCustNameLine + 1, 1, "11"), kBeforeMember, 115,
     3},
    {"negative segment length",
     [](ef::ParameterLines& l) {
       l[spine::kCustIndexLine + 1] = {"0", "60", "0"};
       l[spine::kCustIndexLine + 2] = {"0", "-54", "0"};  // 60 - 54 + 4 = 10: adds up
     },
     kBeforeCustIndex, 115, 0},
    {"translation option", set(spine::kNotesIndexLine + 1, 2, "32"), kBeforeNotesIndex, 110, 5},
    {"fixed segment past the record", set(spine::kCustNameLine + 1, 0, "60"), kBeforeMember, 110,
     3},
    // Accepted, and NOTES.IDX is kept on its header; but its entries hold the keys of the
    // segment it was built with, which the checker finds.
    {"segment past a variable record's fixed part", set(spine::kNotesIndexLine + 1, 0, "8"),
     spine::sound_walk(), 0, 0,
     "CUST.DAT: consistent (fixed-length data file, 3 active records, 1 deleted record).\n"
     "CUST.IDX: consistent (index file, 3 entries).\n"
     "CUST.IDX member 1: consistent (index member, 3 entries).\n"
     "CUSTNAME.IDX: consistent (index file, 3 entries).\n"
     "NOTES.DAT: consistent (variable-length data file, 2 active records, 0 free areas, 0 index "
     "nodes).\n"
     "NOTES.IDX: the entry with key 41 30 30 30 30 31 points to the record at 262, whose key is "
     "20 20 66 69 72 73. Remove NOTES.IDX and run qvault-rebuild PARAM.DAT, which re-creates it.\n"
     "NOTES.IDX: the entry with key 42 30 30 30 30 32 points to the record at 289, whose key is "
     "20 20 73 65 63 6f. Remove NOTES.IDX and run qvault-rebuild PARAM.DAT, which re-creates it.\n"
     "NOTES.IDX: no entry has the key of the record at 262 (20 20 66 69 72 73). Remove NOTES.IDX "
     "and run qvault-rebuild PARAM.DAT, which re-creates it.\n"
     "NOTES.IDX: no entry has the key of the record at 289 (20 20 73 65 63 6f). Remove NOTES.IDX "
     "and run qvault-rebuild PARAM.DAT, which re-creates it.\n"
     "NOTES.IDX: 4 findings (index file, 2 entries).\n"
     "qvault-check: 6 files checked, 4 findings.\n"},
    // Held as its low byte, 1: the index header's duplicate flag agrees and the file is kept.
    {"duplicate flag 257", set(spine::kCustIndexLine, 4, "257"), spine::sound_walk(), 0, 0},
};

TEST_F(SpineRun, EachParameterFileError) {
  put_sound_set();
  const auto files = spine::sound_files();
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.what);
    ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
    c.change(lines);
    dir.write_text("PARAM.DAT", ef::render(lines));
    const ProgramResult got = run_rebuild(dir, {"PARAM.DAT"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output, run_preamble("PARAM.DAT") + c.walk + run_verdict(c.code, c.file));
    std::string errors = c.errors;
    if (const std::size_t at = errors.find("$DIR"); at != std::string::npos) {
      errors.replace(at, 4, dir.path());
    }
    EXPECT_EQ(got.errors, why_line_refused(c.code, c.file) + errors);
    // The lines are read before anything they describe is touched, and every file that was
    // examined was sound: no file changes.
    for (const auto& [name, bytes] : files) EXPECT_EQ(dir.read(name), bytes) << name;
    if (c.code == 0 && c.findings.empty()) {
      EXPECT_TRUE(check_consistent(dir, {"PARAM.DAT"}));
    } else if (c.code == 0) {
      const ProgramResult check = run_check(dir, {"PARAM.DAT"});
      EXPECT_EQ(check.exit_status, 1);
      EXPECT_EQ(check.output, c.findings);
    }
    // No case changes a file: a run that stops before its first change takes away the marker it
    // made, and leaves nothing for the next run to repair.
    EXPECT_FALSE(dir.exists("PARAM.DAT.rebuilding"));
  }
}

}  // namespace
}  // namespace qv::test
