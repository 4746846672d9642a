// tests/support/run_program.h: running the program in tests, two ways.
// - Out of process: a fresh temporary directory per test (TempDir), files written and read there,
//   and the built binary run in it with given arguments, no standard input, its whole standard
//   output captured with its exit status (run_binary, run_rebuild, run_check).
// - In process: rebuild_main against a FakePlatform, for fault and crash tests (run_in_process).
// - The checker as the oracle after a run, either way (check_consistent, check_in_process).
// Test code only: this file and its .cc use POSIX directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fixtures/fake_platform.h"
#if defined(QVAULT_REBUILD_BINARY) || defined(QVAULT_CHECK_BINARY)
#include <gtest/gtest.h>
#endif
#ifdef QVAULT_CHECK_BINARY
#include "tools/check/checker.h"
#endif

namespace qv::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes,
// unless the current test has failed (then it is kept and its path printed) or keep() was
// called. Names are relative to the directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  void write_text(const std::string& name, const std::string& text) const;
  // The file's bytes; an empty vector when it does not exist (check exists() to tell).
  std::vector<std::uint8_t> read(const std::string& name) const;
  std::string read_text(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The names in the directory, sorted (without "." and "..").
  std::vector<std::string> list() const;
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

struct ProgramResult {
  std::string output;      // everything written to standard output
  std::string errors;      // everything written to standard error (sanitizer reports land here)
  bool exited = false;     // ended through exit (not a signal, not the time limit)
  int exit_status = -1;    // when exited
  int signal = 0;          // when killed by a signal
  bool timed_out = false;  // killed after the time limit (a hang, not a speed measurement)
};

// Where a started program's standard output goes: a pipe that the test reads, a pipe whose
// reading end is closed before the program writes (every write fails with EPIPE), or /dev/full
// (every write fails with ENOSPC).
enum class OutputTo { kPipe, kClosedPipe, kFullDevice };

// A program started in `dir` with `args`, standard input from /dev/null, standard output and
// error captured while it runs. The time limits only stop a hung program from hanging the suite.
class StartedProgram {
 public:
  StartedProgram(const std::string& binary, const TempDir& dir,
                 const std::vector<std::string>& args, OutputTo output = OutputTo::kPipe);
  ~StartedProgram();  // kills and waits for a program that was not finished
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Reads what the program writes until its standard output holds `text`; false when it ends
  // or the time runs out first.
  bool wait_for_output(const std::string& text, int time_limit_seconds = 60);
  const std::string& output() const { return result_.output; }
  void send_signal(int signal_number) const;
  int pid() const { return pid_; }
  // Reads to the end of both streams and waits for the program.
  ProgramResult finish(int time_limit_seconds = 300);

 private:
  // Reads whatever is ready within `milliseconds`; false when both streams have ended.
  bool read_some(int milliseconds);
  int pid_ = -1;
  int fds_[2] = {-1, -1};  // standard output (when piped), standard error
  ProgramResult result_;
  bool finished_ = false;
};

// Runs `binary` with `args` in `dir` to its end (StartedProgram::finish).
ProgramResult run_binary(const std::string& binary, const TempDir& dir,
                         const std::vector<std::string>& args, int time_limit_seconds = 300,
                         OutputTo output = OutputTo::kPipe);

#ifdef QVAULT_REBUILD_BINARY
inline ProgramResult run_rebuild(const TempDir& dir, const std::vector<std::string>& args = {},
                                 OutputTo output = OutputTo::kPipe) {
  return run_binary(QVAULT_REBUILD_BINARY, dir, args, 300, output);
}
// Runs the rebuild in `dir` and expects what every ordinary run shares: it exits with status 0
// and writes nothing to standard error (a sanitizer report would land there). Returns its
// standard output.
// The form with `errors`: a run that ends with an Error Code, whose standard error is exactly
// `errors` (the line that explains the verdict included).
inline std::string run_rebuild_output(const TempDir& dir, const std::vector<std::string>& args,
                                      const std::string& errors = "") {
  const ProgramResult got = run_rebuild(dir, args);
  EXPECT_TRUE(got.exited) << "signal " << got.signal << (got.timed_out ? ", timed out" : "");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.errors, errors);
  return got.output;
}
#endif
#ifdef QVAULT_CHECK_BINARY
inline ProgramResult run_check(const TempDir& dir, const std::vector<std::string>& args = {}) {
  return run_binary(QVAULT_CHECK_BINARY, dir, args);
}
#endif

// The output that every run begins with: the banner, the notice line, the parameter file name
// line when a name is given, and the wait line.
std::string run_preamble(const char* parameter_file_name = nullptr);
// The verdict that ends a run that reached its end: "\n\nEnd Of Rebuild" and "." or the code.
std::string run_verdict(int rebuild_error = 0, int rebuild_error_file = 0);

struct InProcessResult {
  bool exited = false;  // the program ended through Platform::exit
  int exit_status = -1;
  bool crashed = false;  // a crash point (FakePlatform::crash_at_change) was reached
};

// Runs rebuild_main(os, ...) with argv[0] "qvault-rebuild" followed by `args`; the console text
// is in the fake's console and the files in its files afterwards (`os` is a FakePlatform, or a
// platform over one).
InProcessResult run_in_process(Platform& os, const std::vector<std::string>& args = {});

#ifdef QVAULT_CHECK_BINARY
// The checker as the oracle of a run that ended with ".": the files the rebuild left must be
// consistent. Both forms take the rebuild's own arguments and check with the parameter file the
// rebuild read (its first argument, else TABLEDEF.DAT); they succeed on the checker's status 0
// and otherwise fail with its status and its whole output. Use as
// EXPECT_TRUE(check_consistent(dir, args)).

// The built qvault-check, run in `dir`.
inline ::testing::AssertionResult check_consistent(const TempDir& dir,
                                                   const std::vector<std::string>& args = {}) {
  std::vector<std::string> check_args;
  if (!args.empty()) check_args = {"--", args[0]};  // "--": a name may begin with '-'
  const ProgramResult got = run_check(dir, check_args);
  if (got.exited && got.exit_status == 0) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (got.exited) {
    failure << "qvault-check exited with status " << got.exit_status;
  } else {
    failure << "qvault-check did not exit (signal " << got.signal
            << (got.timed_out ? ", timed out" : "") << ")";
  }
  return failure << ":\n" << got.output << got.errors;
}

// The checker library in process, over a copy of the files of `os` (so that no fault knob or
// counter of `os` is touched). An engine stop inside the check counts as status 2.
inline check::Outcome check_in_process(const FakePlatform& os,
                                       const std::vector<std::string>& args = {}) {
  FakePlatform copy(os.files);
  std::vector<std::string> strings = {"qvault-check"};
  if (!args.empty()) strings.insert(strings.end(), {"--", args[0]});
  std::vector<const char*> argv;
  for (const std::string& s : strings) argv.push_back(s.c_str());
  argv.push_back(nullptr);
  try {
    return check::check_main(copy, static_cast<int>(strings.size()), argv.data());
  } catch (const ProgramExit& x) {
    check::Outcome stopped;
    stopped.status = check::kStatusCannotCheck;
    stopped.err = "the check ended through exit(" + std::to_string(x.status) + ")\n" + copy.console;
    return stopped;
  }
}

inline ::testing::AssertionResult check_consistent(const FakePlatform& os,
                                                   const std::vector<std::string>& args = {}) {
  const check::Outcome got = check_in_process(os, args);
  if (got.status == check::kStatusConsistent) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "qvault-check ended with status " << got.status << ":\n" << got.out << got.err;
}
#endif

}  // namespace qv::test
