// tests/support/run_as_user.cc: programs run as another user, and owners of files. Between fork
// and exec only async-signal-safe calls are made.
#include "tests/support/run_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

namespace qv::test {
namespace {

constexpr int kTimeLimitSeconds = 300;  // only stops a hung program from hanging the suite

// The child writes through descriptors that share this stream's file offset, so after a run the
// offset stands at the end of the output; without the rewind nothing would be read. Appending by
// count keeps zero bytes in the text.
std::string read_all(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

// A copy of the program that any user can run, in a directory of its own: the build directory may
// lie below one that only its owner can enter (a clone in a directory made by mktemp -d, 0700).
class ReachableCopy {
 public:
  // Every failure leaves path_ empty, which is what the caller tests. directory_ is set before the
  // copy is tried, so a failed copy still has its directory removed by the destructor.
  explicit ReachableCopy(const std::string& binary) {
    char name[] = "/tmp/qvault-bin-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array, and creates the directory with
    // mode 0700, which other users could not enter.
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) return;
    directory_ = name;
    const std::string copy = directory_ + "/" + std::filesystem::path(binary).filename().string();
    std::error_code error;
    if (!std::filesystem::copy_file(binary, copy, error) || ::chmod(copy.c_str(), 0755) != 0) {
      return;
    }
    path_ = copy;
  }
  ~ReachableCopy() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, error);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  const std::string& path() const { return path_; }  // empty when no copy could be made

 private:
  std::string directory_;
  std::string path_;
};

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

ProgramResult run_binary_as(std::uint32_t user, std::uint32_t group, const std::string& binary,
                            const TempDir& dir, const std::vector<std::string>& args) {
  ProgramResult result;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "no temporary files for the output";
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return result;
  }
  // Lives until the function returns, after the wait below, so the copy is not removed under a
  // running program.
  const ReachableCopy program(binary);
  if (program.path().empty()) {
    ADD_FAILURE() << "no copy of " << binary << " that another user can run";
    std::fclose(out);
    std::fclose(err);
    return result;
  }
  std::vector<std::string> strings = {program.path()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into the strings' own buffers, so `strings` must not grow or change from here
  // until the exec.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The path, like argv and the descriptors, is made ready before the fork because the child may
  // not allocate.
  const std::string where = dir.path();
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::fileno(out);
  const int err_fd = ::fileno(err);
  const pid_t pid = ::fork();
  // The groups are changed before the user, since setuid gives up the privilege that setgroups and
  // setgid need. A failed step or exec appears to the test as exit status 127.
  if (pid == 0) {
    if (::chdir(where.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(static_cast<gid_t>(group)) != 0 || ::setuid(static_cast<uid_t>(user)) != 0 ||
        ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  } else {
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeLimitSeconds);
    // With WNOHANG, 0 means still running. Output goes to files rather than pipes, so the program
    // cannot block on a full pipe while this loop only sleeps.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A program may exit just before the kill reaches it; the timed_out test keeps that from
    // counting as an ordinary exit.
    if (WIFEXITED(status) && !result.timed_out) {
      result.exited = true;
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  result.output = read_all(out);
  result.errors = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

// The mode is set after the owner because a change of owner can clear the set-ID bits.
void give_to(const std::string& path, std::uint32_t user, std::uint32_t group, unsigned mode) {
  if (::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0) {
    ADD_FAILURE() << "cannot give " << path << " to " << user << ":" << group << ": "
                  << std::strerror(errno);
    return;
  }
  struct stat st;
  // chmod follows links and would change the target's mode instead.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;  // a link has no mode
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    ADD_FAILURE() << "cannot set the mode of " << path << ": " << std::strerror(errno);
  }
}

Ownership ownership_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Ownership{~0u, ~0u, ~0u};
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return Ownership{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
                   static_cast<unsigned>(st.st_mode & 07777)};
}

std::ostream& operator<<(std::ostream& out, const Ownership& o) {
  char mode[8];
  // At least four octal digits, so 0644 prints as 0644 and 04755 as 4755. The all-ones mode of an
  // unreadable owner has eleven digits and is cut to the seven that fit.
  std::snprintf(mode, sizeof mode, "%04o", o.mode);
  return out << o.user << ":" << o.group << " " << mode;
}

}  // namespace qv::test
