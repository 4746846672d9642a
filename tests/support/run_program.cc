// tests/support/run_program.cc: temporary directories, the child process runner and the
// in-process runner. The child is started with fork and exec; between the two only
// async-signal-safe calls are made, so the runner is safe in a multi-threaded test binary.
#include "tests/support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "rebuild/entry_point.h"

namespace qv::test {
namespace {

// Runs a program under test either as a child process in a temporary directory or as a direct call
// of rebuild_main on a given platform. For a child, the constructor of StartedProgram forks with
// both output streams on pipes, and read_some then moves what arrives into the result. Both
// wait_for_output and finish loop on read_some, and the child is reaped by finish or, failing
// that, by the destructor. The finished_ flag tells them that no child is left to signal or wait
// for. Two further functions build the console text that tests compare a run with.
void remove_tree(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d != nullptr) {
    while (dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // Following ".." would carry the deletion out of the tree.
      if (name == "." || name == "..") continue;
      const std::string full = path + "/" + name;
      struct stat st;
      // lstat does not follow links, so a symbolic link to a directory is unlinked itself and its
      // target is left alone.
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(full);
      } else {
        ::unlink(full.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

// Entries of -1 are skipped and closed ones become -1, so this works on a pair that was never
// opened or has one end closed already.
void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvault-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
  // own terminating zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << pattern << ": "
                  << std::strerror(errno);
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (keep_ || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept the test directory %s\n", path_.c_str());
    return;
  }
  remove_tree(path_);
}

void TempDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file(name);
}

void TempDir::write_text(const std::string& name, const std::string& text) const {
  write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A missing file and an empty one both give an empty vector; exists tells them apart.
std::vector<std::uint8_t> TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  if (!in) return {};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

std::string TempDir::read_text(const std::string& name) const {
  const std::vector<std::uint8_t> bytes = read(name);
  return std::string(bytes.begin(), bytes.end());
}

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  return ::stat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the list comparable in a test.
  std::sort(names.begin(), names.end());
  return names;
}

StartedProgram::StartedProgram(const std::string& binary, const TempDir& dir,
                               const std::vector<std::string>& args, OutputTo output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the program that is started. A stray copy of
  // a writing end would hold off the end of file that read_some waits for. The copies dup2 makes
  // on 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    finished_ = true;
    return;
  }
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(binary);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into argv_strings, which must not change or go away before the exec.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string directory = dir.path();
  // A closed pipe: its reading end goes before the child can write.
  if (output == OutputTo::kClosedPipe) {
    ::close(out_pipe[0]);
    // The -1 is later stored in fds_[0], so read_some watches the error pipe alone.
    out_pipe[0] = -1;
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    finished_ = true;
    return;
  }
  if (pid_ == 0) {
    // Standard input is at its end from the start, so a program that prompts cannot hang on the
    // terminal. Writes to /dev/full fail as on a disk with no space left.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = output == OutputTo::kFullDevice ? ::open("/dev/full", O_WRONLY) : out_pipe[1];
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err_pipe[1], 2) < 0 || ::chdir(directory.c_str()) != 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its writing ends by now, so end of file arrives once the child side has
  // closed its own.
  fds_[0] = out_pipe[0];
  fds_[1] = err_pipe[0];
}

StartedProgram::~StartedProgram() {
  if (!finished_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait; without the retry the killed child could stay behind as a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Returns whether a pipe is still open, not whether anything arrived: a timeout with no data also
// gives true. One call takes at most 4096 bytes from each stream.
bool StartedProgram::read_some(int milliseconds) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  // poll ignores negative descriptors, so a stream already closed needs no special case.
  const int ready = ::poll(fds, 2, milliseconds);
  if (ready < 0) return errno == EINTR;
  std::string* sinks[2] = {&result_.output, &result_.errors};
  for (int i = 0; i < 2; ++i) {
    // Any event counts, not only POLLIN, because a hangup without data must reach the read that
    // returns 0 and closes the stream.
    if (fds_[i] < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

// Searches everything collected so far, so text that came in during an earlier call is found at
// once.
bool StartedProgram::wait_for_output(const std::string& text, int time_limit_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  while (result_.output.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(std::min<long long>(left.count(), 100)))) {
      return result_.output.find(text) != std::string::npos;
    }
  }
  return true;
}

void StartedProgram::send_signal(int signal_number) const {
  if (!finished_ && pid_ > 0) ::kill(pid_, signal_number);
}

ProgramResult StartedProgram::finish(int time_limit_seconds) {
  if (finished_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    // The pipes are drained before the wait because a child that fills a pipe blocks until someone
    // reads it and would never exit.
    if (!read_some(static_cast<int>(std::min<long long>(left.count(), 1000)))) break;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the process number may be given to another process, so send_signal and the
  // destructor must leave it alone.
  finished_ = true;
  // After a timeout the signal is the runner's own SIGKILL, so it is not reported as the program's
  // end; the output read until then is kept.
  if (!result_.timed_out) {
    if (WIFEXITED(status)) {
      result_.exited = true;
      result_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
  }
  return result_;
}

ProgramResult run_binary(const std::string& binary, const TempDir& dir,
                         const std::vector<std::string>& args, int time_limit_seconds,
                         OutputTo output) {
  StartedProgram program(binary, dir, args, output);
  return program.finish(time_limit_seconds);
}

// A null name leaves out the prompt and its answer.
std::string run_preamble(const char* parameter_file_name) {
  std::string text =
      "\n\nq-vault(TM) REBUILD VERSION 4.3 Release B-Brevlan 5.0\n"
      "\nCopyright (c) q-vault developers. Repairs data files and rebuilds their indexes.";
  if (parameter_file_name != nullptr) {
    text += "\n\nParameter File Name>> ";
    text += parameter_file_name;
    text += "\n";
  }
  text += "\n\n   ***  Wait While Rebuilding  ***\n\n";
  return text;
}

// Error 5 in file 2 gives "End Of Rebuild - Error Code 5  File 2"; with error 0 the file number is
// ignored.
std::string run_verdict(int rebuild_error, int rebuild_error_file) {
  if (rebuild_error == 0) return "\n\nEnd Of Rebuild.\n";
  return "\n\nEnd Of Rebuild - Error Code " + std::to_string(rebuild_error) + "  File " +
         std::to_string(rebuild_error_file) + "\n";
}

InProcessResult run_in_process(Platform& os, const std::vector<std::string>& args) {
  InProcessResult result;
  std::vector<std::string> strings;
  strings.push_back("qvault-rebuild");
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after strings is complete, since growing the vector could move them.
  // The closing null is not counted in the argument count, as for main.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  try {
    // If this returns normally, neither exited nor crashed is set, and callers that need a proper
    // end must check exited.
    rebuild_main(os, static_cast<int>(strings.size()), argv.data());
  } catch (const ProgramExit& x) {
    result.exited = true;
    result.exit_status = x.status;
  } catch (const Crash&) {
    result.crashed = true;
  }
  return result;
}

}  // namespace qv::test
