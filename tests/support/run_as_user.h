// tests/support/run_as_user.h: a built program run as another user than the test's, for the
// rules on who owns the files a run creates: a test running as root gives its files to some
// user and runs the program, or the application's reader, as that user. Test code only: this
// file and its .cc use POSIX directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace qv::test {

// Whether the test runs as root (it can then give files away and run programs as other users).
bool running_as_root();

// Runs `binary` with `args` in `dir` as user `user` with group `group` and no supplementary
// groups, standard input from /dev/null, standard output and error captured, the environment
// inherited. The program runs from a copy in a directory of its own that any user can enter,
// since the build directory may not be. REQUIRES: running_as_root(); `dir` can be entered by
// that user.
ProgramResult run_binary_as(std::uint32_t user, std::uint32_t group, const std::string& binary,
                            const TempDir& dir, const std::vector<std::string>& args);

// Gives the file or directory `path` (not followed when it is a symbolic link) to user and
// group with the permission bits `mode`; fails the test when it cannot.
void give_to(const std::string& path, std::uint32_t user, std::uint32_t group, unsigned mode);

struct Ownership {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  unsigned mode = 0;  // permission, set-ID and sticky bits
  bool operator==(const Ownership&) const = default;
};
// The owner of `path` (not followed when it is a symbolic link); all ones when it cannot be told.
Ownership ownership_of(const std::string& path);
// For failure messages.
std::ostream& operator<<(std::ostream& out, const Ownership& o);

}  // namespace qv::test
