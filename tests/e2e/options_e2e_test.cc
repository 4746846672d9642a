// tests/e2e/options_e2e_test.cc: the options of the built qvault-rebuild, each in a fresh
// directory: help and version, usage errors that change nothing, --force against the run that a
// leftover marker forces, --backup and its refusal, "--" before a name that begins with '-', the
// progress line on standard error (to a pipe with --progress, and by default on a
// pseudo-terminal), and the line that says why a long parameter file name is refused. Standard
// output is compared whole; a run with options prints exactly what the run without them does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

using checkfix::Bytes;
using checkfix::FileMap;

// The files of the directory itself (the backup directory of a test is left out).
FileMap files_of(const TempDir& dir) {
  FileMap files;
  for (const std::string& name : dir.list()) {
    if (name != "saved") files[name] = dir.read(name);
  }
  return files;
}

void put(const TempDir& dir, const FileMap& files) {
  for (const auto& [name, bytes] : files) dir.write(name, bytes);
}

TEST(OptionsE2eTest, HelpAndVersion) {
  TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProgramResult got = run_rebuild(dir, {option});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.errors, "");
    EXPECT_EQ(got.output.rfind("Usage: qvault-rebuild [--force] [--backup DIR] [--progress] "
                               "[-q] [--report FILE]\n"
                               "                      [--exit-status] [--] [PARAMETER-FILE]\n",
                               0),
              0u);
    EXPECT_NE(got.output.find("  --backup DIR "), std::string::npos);
  }
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    const ProgramResult got = run_rebuild(dir, {option});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output,
              "qvault-rebuild 4.3 (q-vault REBUILD VERSION 4.3 Release B-Brevlan 5.0)\n");
    EXPECT_EQ(got.errors, "");
  }
  EXPECT_TRUE(dir.list().empty());
}

// A usage error: status 2, the reason and the usage on standard error, nothing read or written.
TEST(OptionsE2eTest, UsageErrorsChangeNothing) {
  TempDir dir;
  put(dir, checkfix::unrepaired_set());
  const FileMap before = files_of(dir);
  const std::string usage =
      "Usage: qvault-rebuild [--force] [--backup DIR] [--progress] [-q] [--report FILE]\n"
      "                      [--exit-status] [--] [PARAMETER-FILE]\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "qvault-rebuild: unknown option '--bogus'\n"},
      {{"-x", "TABLEDEF.DAT"}, "qvault-rebuild: unknown option '-x'\n"},
      {{"--backup"}, "qvault-rebuild: option '--backup' needs an argument\n"},
      {{"--backup", ""}, "qvault-rebuild: --backup needs a directory\n"},
      {{"--force", "A.DAT", "B.DAT"}, "qvault-rebuild: more than one parameter file given\n"},
      // Options and operands in any order: a second name is refused wherever it stands.
      {{"A.DAT", "B.DAT"}, "qvault-rebuild: more than one parameter file given\n"},
      {{"A.DAT", "--force", "B.DAT"}, "qvault-rebuild: more than one parameter file given\n"},
      {{"TABLEDEF.DAT", "--bogus"}, "qvault-rebuild: unknown option '--bogus'\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    const ProgramResult got = run_rebuild(dir, k.args);
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.errors, k.error + usage);
    EXPECT_EQ(files_of(dir), before);
  }
}

// --force is the repair a leftover marker forces: the same output and the same files, byte for
// byte, on a set that a plain run would leave alone; the result is consistent.
TEST(OptionsE2eTest, ForceRepairsAsAFoundMarkerDoes) {
  TempDir plain;
  checkfix::make_repaired_set(plain);
  const FileMap repaired = files_of(plain);
  const std::string kept = run_rebuild_output(plain, {});

  TempDir forced;
  put(forced, repaired);
  const std::string with_force = run_rebuild_output(forced, {"--force"});
  TempDir marked;
  put(marked, repaired);
  marked.write_text("TABLEDEF.DAT.rebuilding", "");
  const std::string with_marker = run_rebuild_output(marked, {});

  EXPECT_NE(with_force, kept);  // the plain run keeps every file; the forced one rebuilds them
  EXPECT_NE(with_force.find("Rebuilding"), std::string::npos) << with_force;
  EXPECT_EQ(with_force, with_marker);
  EXPECT_EQ(files_of(forced), files_of(marked));
  EXPECT_TRUE(check_consistent(forced));
  // The name after the options is the parameter file, as without options.
  TempDir named;
  put(named, repaired);
  ASSERT_EQ(::rename(named.file("TABLEDEF.DAT").c_str(), named.file("-P.DAT").c_str()), 0);
  const std::string with_name = run_rebuild_output(named, {"--force", "--", "-P.DAT"});
  EXPECT_EQ(with_name.find(run_preamble("-P.DAT")), 0u) << with_name;
  EXPECT_EQ(with_name.substr(run_preamble("-P.DAT").size()),
            with_force.substr(run_preamble().size()));
  EXPECT_TRUE(check_consistent(named, {"-P.DAT"}));
  // An option after the parameter file is read as well: the same forced run.
  TempDir after;
  put(after, repaired);
  const std::string force_after = run_rebuild_output(after, {"TABLEDEF.DAT", "--force"});
  EXPECT_EQ(force_after.substr(run_preamble("TABLEDEF.DAT").size()),
            with_force.substr(run_preamble().size()));
  EXPECT_EQ(files_of(after), files_of(forced));
}

// The backup holds every data file and index file as they were before the run, and says so; the
// run prints what it prints without the option.
TEST(OptionsE2eTest, BackupCopiesEveryFileBeforeTheRun) {
  TempDir dir;
  checkfix::make_repaired_set(dir);
  // Damage that the run repairs, so that the files change after the copy.
  Bytes dat = dir.read("CUST.DAT");
  dat[16] = kUpdateFlagInProgress;
  dir.write("CUST.DAT", dat);
  TempDir plain;
  put(plain, files_of(dir));
  const std::string expected = run_rebuild_output(plain, {});
  const FileMap before = files_of(dir);
  const std::string copy = dir.file("saved");
  const ProgramResult got = run_rebuild(dir, {"--backup", copy});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, expected);
  EXPECT_EQ(files_of(dir), files_of(plain));
  std::uint64_t bytes = 0;
  for (const char* name : {"CUST.DAT", "CUST.IDX", "VAR.DAT", "VAR.IDX"}) {
    bytes += before.at(name).size();
  }
  EXPECT_EQ(got.errors, "qvault-rebuild: copied 4 files (" + std::to_string(bytes) +
                            " bytes) into " + copy + ", synced, before the run\n");
  for (const char* name : {"CUST.DAT", "CUST.IDX", "VAR.DAT", "VAR.IDX"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir.read(std::string("saved/") + name), before.at(name));
  }
  EXPECT_FALSE(dir.exists("saved/TABLEDEF.DAT"));
  EXPECT_NE(dir.read("CUST.DAT"), before.at("CUST.DAT"));
  EXPECT_TRUE(check_consistent(dir));

  // A second run into the same directory would overwrite the copies: refused, nothing changes.
  const FileMap after = files_of(dir);
  const ProgramResult again = run_rebuild(dir, {"--force", "--backup", copy});
  EXPECT_EQ(again.exit_status, 2);
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(again.errors, "qvault-rebuild: the backup directory " + copy +
                              " already holds CUST.DAT; nothing was copied and nothing changed "
                              "(name a new or empty directory)\n");
  EXPECT_EQ(files_of(dir), after);
  EXPECT_EQ(dir.read("saved/CUST.DAT"), before.at("CUST.DAT"));
}

// The backup copies the files of the lines the run reads, up to the first line it refuses: a
// refused data file line names no file, an index line read before a refused member or segment
// line does, and nothing after the refusal is copied.
TEST(OptionsE2eTest, BackupCopiesTheFilesOfTheLinesUpToTheFirstRefused) {
  // Lines: 0 start-up, 1 CUST.DAT, 2 CUST.IDX, 3 its segment, 4 its member, 5 the member's
  // segment, 6 VAR.DAT, 7 VAR.IDX, 8 its segment.
  const struct {
    const char* what;
    std::size_t line, field;
    const char* value;
    std::vector<std::string> copied;
    const char* verdict;
    const char* why;  // the line that explains the verdict
  } cases[] = {
      {"VAR.IDX's segment line",
       8,
       2,
       "32",
       {"CUST.DAT", "CUST.IDX", "VAR.DAT"},
       " - Error Code 110  File 4\n",
       "qvault-rebuild: cannot read TABLEDEF.DAT (the parameter file): a segment line is "
       "incomplete, or its segment "
       "lies outside what the key can use (the line of Error Code 110  File 4). "
       "Correct that line of the parameter file and run again.\n"},
      {"VAR.DAT's line",
       6,
       5,
       "7",
       {"CUST.DAT", "CUST.IDX"},
       " - Error Code 107  File 3\n",
       "qvault-rebuild: cannot read TABLEDEF.DAT (the parameter file): a data file line announces "
       "more than 6 keys "
       "(the line of Error Code 107  File 3). "
       "Correct that line of the parameter file and run again.\n"},
      {"CUST.IDX's member line",
       4,
       0,
       "3",
       {"CUST.DAT", "CUST.IDX"},
       " - Error Code 108  File 2\n",
       "qvault-rebuild: cannot read TABLEDEF.DAT (the parameter file): a member line's key number "
       "is not its host's "
       "plus its ordinal (the line of Error Code 108  File 2). "
       "Correct that line of the parameter file and run again.\n"},
      {"CUST.IDX's line",
       2,
       2,
       "ten",
       {"CUST.DAT"},
       " - Error Code 111  File 0\n",
       "qvault-rebuild: cannot read TABLEDEF.DAT (the parameter file): an index line is "
       "incomplete, or its name has "
       "more than 31 characters (the line of Error Code 111  File 0). "
       "Correct that line of the parameter file and run again.\n"},
      {"the start-up line",
       0,
       3,
       "x",
       {},
       " - Error Code 103  File 0\n",
       "qvault-rebuild: cannot read TABLEDEF.DAT (the parameter file): its start-up line is "
       "incomplete or not four "
       "numbers (or begins with a byte-order mark). "
       "Correct that line of the parameter file and run again.\n"},
  };
  const char* const kSetFiles[] = {"CUST.DAT", "CUST.IDX", "VAR.DAT", "VAR.IDX"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    checkfix::make_repaired_set(dir);
    qv::enginefile::ParameterLines lines =
        qv::enginefile::parameter_lines(checkfix::set_parameters());
    lines[c.line][c.field] = c.value;
    dir.write_text("TABLEDEF.DAT", qv::enginefile::render(lines));
    std::uint64_t bytes = 0;
    for (const std::string& name : c.copied) bytes += dir.read(name).size();
    const std::string copy = dir.file("saved");
    const ProgramResult got = run_rebuild(dir, {"--backup", copy});
    EXPECT_EQ(got.exit_status, 0);
    ASSERT_GE(got.output.size(), std::string(c.verdict).size());
    EXPECT_EQ(got.output.substr(got.output.size() - std::string(c.verdict).size()), c.verdict);
    EXPECT_EQ(got.errors, "qvault-rebuild: copied " + std::to_string(c.copied.size()) +
                              (c.copied.size() == 1 ? " file (" : " files (") +
                              std::to_string(bytes) + " bytes) into " + copy +
                              ", synced, before the run\n" + c.why);
    for (const char* name : kSetFiles) {
      const bool want =
          std::find(c.copied.begin(), c.copied.end(), std::string(name)) != c.copied.end();
      EXPECT_EQ(dir.exists(std::string("saved/") + name), want) << name;
    }
  }
}

// A set large enough to be read in many platform reads: 6000 records of 20 bytes, one index.
FileMap large_set() {
  namespace ef = qv::enginefile;
  ef::FixedFile f;
  f.header = ef::fixed_data_header(20);
  f.header.set_update_flag(kUpdateFlagInProgress);
  for (int i = 0; i < 6000; ++i) {
    f.records.push_back(ef::text_record("K" + std::to_string((i * 7919) % 6000 + 100000), 20));
  }
  const std::string text = ef::parameter_text(parameter_file(
      6, 1, {data_file_line(0, "BIG.DAT", 20, {index_line(1, "BIG.IDX", 7, {{0, 7, 0}})})}));
  return FileMap{{"TABLEDEF.DAT", Bytes(text.begin(), text.end())},
                 {"BIG.DAT", ef::build_fixed_file(f)}};
}

// Every progress line names its pass (the rescan of the data file, or the load of its one index),
// its share read and the time, and the rescan comes first; standard output is the run's own.
void expect_progress_lines(const std::string& errors, const char* separator) {
  ASSERT_FALSE(errors.empty());
  std::size_t lines = 0;
  for (std::size_t at = 0; at < errors.size();) {
    std::size_t end = errors.find(separator, at + 1);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(at, end - at);
    for (const char* strip : {"\r", "\033[K", "\n"}) {
      for (std::size_t p = line.find(strip); p != std::string::npos; p = line.find(strip)) {
        line.erase(p, std::string(strip).size());
      }
    }
    at = end;
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    ++lines;
    const bool rescan = line.rfind("qvault-rebuild: rescan of BIG.DAT: ", 0) == 0;
    const bool load = line.rfind("qvault-rebuild: loading BIG.IDX, index 1 of 1: ", 0) == 0;
    EXPECT_TRUE(rescan || load);
    if (lines == 1) {
      EXPECT_TRUE(rescan);
    }
    EXPECT_NE(line.find("% read, "), std::string::npos);
    EXPECT_NE(line.find(" elapsed"), std::string::npos);
  }
  EXPECT_GT(lines, 0u);
}

TEST(OptionsE2eTest, ProgressGoesToStandardErrorOnly) {
  TempDir plain;
  put(plain, large_set());
  const std::string expected = run_rebuild_output(plain, {});
  TempDir dir;
  put(dir, large_set());
  const ProgramResult got = run_rebuild(dir, {"--progress"});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, expected);
  EXPECT_EQ(files_of(dir), files_of(plain));
  expect_progress_lines(got.errors, "\n");
  EXPECT_EQ(got.errors.find('\r'), std::string::npos);  // no terminal: whole lines
}

// On a terminal (a pseudo-terminal here) the line is the default when standard output is not a
// terminal; it is rewritten in place and cleared at the end.
TEST(OptionsE2eTest, ProgressIsTheDefaultOnATerminal) {
  TempDir plain;
  put(plain, large_set());
  const std::string expected = run_rebuild_output(plain, {});
  TempDir dir;
  put(dir, large_set());

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string directory = dir.path();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    const int in = ::open("/dev/null", O_RDONLY);
    if (slave < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(slave, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(127);
    }
    ::execl(QVAULT_REBUILD_BINARY, QVAULT_REBUILD_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  std::string terminal;
  bool out_open = true;
  bool terminal_open = true;
  char buffer[4096];
  // Both ends are read until they close: the pipe at the program's end, the terminal when its
  // last writer is gone (then a read fails with EIO).
  while (out_open || terminal_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {terminal_open ? master : -1, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0) break;  // ten seconds without a byte: give up
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      out_open = n > 0;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      terminal_open = n > 0;
      if (n > 0) terminal.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, expected);
  EXPECT_EQ(files_of(dir), files_of(plain));
  expect_progress_lines(terminal, "\r");
  const std::string cleared = "\r\033[K";
  ASSERT_GE(terminal.size(), cleared.size());
  EXPECT_EQ(terminal.substr(terminal.size() - cleared.size()), cleared);
}

// A parameter file name longer than the engine's 31 characters: the run's output is as it always
// was (error 102), and standard error says why.
TEST(OptionsE2eTest, ALongParameterFileNameIsExplained) {
  TempDir dir;
  const std::string name(40, 'P');
  const ProgramResult got = run_rebuild(dir, {name});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, run_preamble(name.c_str()) + run_verdict(102, 0));
  EXPECT_EQ(got.errors, "qvault-rebuild: the parameter file name \"" + name +
                            "\" has 40 characters; names hold at most 31, so the run refuses it "
                            "(Error Code 102)\n"
                            "qvault-rebuild: cannot open " +
                            name +
                            " (the parameter file): its name has more than 31 characters. Give "
                            "the parameter file's name, or run in the directory that holds it.\n");
}

}  // namespace
}  // namespace qv::test
