// The built program as a process among others: one run at a time over a parameter file (a second
// run and qvault-check refuse while a run holds the lock), SIGINT and SIGTERM, a standard output
// that is closed or full, and output that a reader of the pipe sees while the run goes on.
//
// A run is held in the middle by its parameter file: a FIFO that the test writes up to the end
// of the first data file's group. The run repairs the first data file and its indexes, prints
// what it did, and waits for the next data file line, with its lock held and its marker on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rebuild/entry_point.h"
#include "rebuild/run_lock.h"
#include "tests/reliability/scenario.h"
#include "tests/support/run_program.h"

namespace qv::test::reliability {
namespace {

// The parameter file's fields, one text line per parameter line: lines `from` to `to` - 1.
std::string parameter_lines_text(std::size_t from, std::size_t to) {
  const ef::ParameterLines lines = ef::parameter_lines(reference_parameters());
  std::string text;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    for (std::size_t f = 0; f < lines[i].size(); ++f) text += (f == 0 ? "" : " ") + lines[i][f];
    text += "\n";
  }
  return text;
}
// Lines up to and including the first data file's group.
std::size_t first_group_lines() {
  ef::ParameterFile first = reference_parameters();
  first.data_files.resize(1);
  return ef::parameter_lines(first).size();
}

// What a run over the reference set prints, in process (the real platform prints the same), and
// the part of it before the second data file's examination.
std::string in_process_console(const Files& files) {
  FakePlatform os(files);
  (void)run_in_process(os, {kParameterFile});
  return os.console;
}
std::string before_second_data_file(const std::string& console) {
  return console.substr(0, console.find("\n\nExamining data file NOTES.DAT."));
}

// Waits until the program sleeps in a read of a pipe or FIFO (Linux names the wait in
// /proc/PID/wchan): the held run has then closed the first data file's indexes and waits for its
// next line. Where the kernel does not name the wait, a pause stands in.
void wait_until_reading(int pid) {
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(wchan);
    std::string where;
    std::getline(in, where);
    if (where.find("pipe_read") != std::string::npos) return;
    if (!in || where == "0") break;  // not named: fall back to the pause
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

class RunProcess : public ::testing::Test {
 protected:
  // The reference files in an otherwise empty directory.
  void SetUp() override {
    for (const std::string& name : dir.list()) ::unlink(dir.file(name).c_str());
    for (const auto& [name, bytes] : reference_files()) {
      if (name != kParameterFile) dir.write(name, bytes);
    }
  }
  void TearDown() override {
    if (fifo_ >= 0) ::close(fifo_);
  }

  // Starts the rebuild over a FIFO parameter file and feeds it the first data file's group; the
  // run is then held at the second data file line, after printing everything before it.
  std::unique_ptr<StartedProgram> start_held_run() {
    ::unlink(dir.file(kParameterFile).c_str());
    EXPECT_EQ(::mkfifo(dir.file(kParameterFile).c_str(), 0600), 0) << std::strerror(errno);
    auto run = std::make_unique<StartedProgram>(QVAULT_REBUILD_BINARY, dir,
                                                std::vector<std::string>{kParameterFile});
    // The FIFO opens for writing once the run has opened it for reading.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fifo_ < 0 && std::chrono::steady_clock::now() < deadline) {
      fifo_ = ::open(dir.file(kParameterFile).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fifo_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(fifo_, 0) << "the run never opened its parameter file";
    feed(parameter_lines_text(0, first_group_lines()));
    EXPECT_TRUE(run->wait_for_output(held_output()))
        << "the output a reader sees while the run waits:\n"
        << run->output();
    wait_until_reading(run->pid());
    return run;
  }
  void feed(const std::string& text) {
    if (fifo_ < 0) return;
    EXPECT_EQ(::write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Gives the held run the rest of its parameter file, then a regular parameter file in place
  // of the FIFO for the runs and checks after it.
  void feed_rest_and_replace() {
    feed(parameter_lines_text(first_group_lines(), ~std::size_t{0}));
    if (fifo_ >= 0) ::close(fifo_);
    fifo_ = -1;
  }
  void put_parameter_file() {
    ::unlink(dir.file(kParameterFile).c_str());
    dir.write(kParameterFile, parameter_bytes(reference_parameters()));
  }
  // The files the run may change, as the directory holds them (the FIFO left out).
  Files data_and_index_files() const {
    Files files;
    for (const std::string& name : dir.list()) {
      if (name != kParameterFile) files[name] = dir.read(name);
    }
    return files;
  }
  static std::string held_output() {
    return before_second_data_file(in_process_console(reference_files()));
  }

  TempDir dir;
  int fifo_ = -1;
};

// While a run holds the lock, a second run stops before any change, and qvault-check refuses to
// report the half-built files; the held run then ends as it would have alone.
TEST_F(RunProcess, ASecondRunAndTheCheckerRefuseWhileARunIsInProgress) {
  std::unique_ptr<StartedProgram> first = start_held_run();
  ASSERT_TRUE(dir.exists(marker_name()));
  const Files during = data_and_index_files();
  // The lock is exclusive: beside it not even a shared lock can be had. Asked at once, so that a
  // lock that is not exclusive fails here, and not only when a second run that went on has waited
  // for the FIFO until its time limit.
  {
    const int fd = ::open(dir.file(kParameterFile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int rc = ::flock(fd, LOCK_SH | LOCK_NB);
    const int error = errno;
    ::close(fd);
    ASSERT_NE(rc, 0) << "a shared lock could be had beside the run's";
    ASSERT_EQ(error, EWOULDBLOCK) << std::strerror(error);
  }

  // A run that ignored the lock would wait for the FIFO: a short time limit ends it.
  const ProgramResult second = run_binary(QVAULT_REBUILD_BINARY, dir, {kParameterFile}, 30);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.output, run_preamble(kParameterFile) + run_verdict(RUN_IN_PROGRESS_ERR, 0));
  EXPECT_EQ(second.errors, run_in_progress_line(kParameterFile) + "qvault-rebuild: cannot lock " +
                               std::string(kParameterFile) +
                               " (the parameter file): another run over it holds its lock. Wait "
                               "until the other run has ended, then run qvault-rebuild again.\n");
  EXPECT_EQ(data_and_index_files(), during);

  const ProgramResult check = run_check(dir, {"--", kParameterFile});
  EXPECT_TRUE(check.exited);
  EXPECT_EQ(check.exit_status, 2);
  EXPECT_EQ(check.output, "");
  EXPECT_EQ(check.errors, std::string("qvault-check: cannot check: a rebuild over ") +
                              kParameterFile + " is in progress; check again when it has ended\n");

  feed_rest_and_replace();
  const ProgramResult ended = first->finish();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.errors, "");
  EXPECT_EQ(ended.output, in_process_console(reference_files()));
  put_parameter_file();
  EXPECT_FALSE(dir.exists(marker_name()));
  EXPECT_TRUE(check_consistent(dir, {kParameterFile}));
  // With the lock given back, the next run runs: it finds nothing to do.
  EXPECT_EQ(run_rebuild_output(dir, {kParameterFile}),
            run_preamble(kParameterFile) + kept_walk() + run_verdict());
}

// SIGINT and SIGTERM end the run with the one line on standard error and status 128 + the
// signal; the files are left as after a crash, and the next run repairs them all.
TEST_F(RunProcess, AnInterruptedRunSaysSoAndTheNextRunCompletesTheRepair) {
  const ActiveRecords records = active_records(reference_files());
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    SetUp();  // the reference files again
    std::unique_ptr<StartedProgram> run = start_held_run();
    run->send_signal(signal_number);
    const ProgramResult ended = run->finish();
    EXPECT_TRUE(ended.exited) << "killed by signal " << ended.signal;
    EXPECT_EQ(ended.exit_status, 128 + signal_number);
    EXPECT_EQ(ended.errors, kInterruptedLine);
    EXPECT_EQ(ended.output, held_output());
    EXPECT_TRUE(dir.exists(marker_name()));
    if (fifo_ >= 0) ::close(fifo_);
    fifo_ = -1;

    put_parameter_file();
    Files left = data_and_index_files();
    left[kParameterFile] = dir.read(kParameterFile);
    EXPECT_EQ(run_rebuild_output(dir, {kParameterFile}), in_process_console(left));
    EXPECT_FALSE(dir.exists(marker_name()));
    EXPECT_TRUE(check_consistent(dir, {kParameterFile}));
    left = data_and_index_files();
    EXPECT_TRUE(same_active_records(records, active_records(left)));
    EXPECT_EQ(run_rebuild_output(dir, {kParameterFile}),
              run_preamble(kParameterFile) + kept_walk() + run_verdict());
  }
}

// A standard output that is closed, or on which every write fails, stops nothing: the run ends
// normally and leaves every file byte for byte as a run with a working output does.
TEST_F(RunProcess, AClosedOrFailingOutputChangesNoFile) {
  put_parameter_file();
  TempDir reference;
  for (const auto& [name, bytes] : reference_files()) reference.write(name, bytes);
  EXPECT_EQ(run_rebuild_output(reference, {kParameterFile}), in_process_console(reference_files()));
  Files expected;
  for (const std::string& name : reference.list()) expected[name] = reference.read(name);

  for (const OutputTo output : {OutputTo::kClosedPipe, OutputTo::kFullDevice}) {
    SCOPED_TRACE(static_cast<int>(output));
    TempDir run_dir;
    for (const auto& [name, bytes] : reference_files()) run_dir.write(name, bytes);
    const ProgramResult got = run_rebuild(run_dir, {kParameterFile}, output);
    EXPECT_TRUE(got.exited) << "killed by signal " << got.signal;
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.errors, "");
    Files left;
    for (const std::string& name : run_dir.list()) left[name] = run_dir.read(name);
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace qv::test::reliability
