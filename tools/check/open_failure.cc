// tools/check/open_failure.cc: the cause of a failed open, from stat(2) and access(2).
#include "tools/check/open_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::check {

namespace {

// Nothing sets this back to false, so one call of ask_file_system_for_causes() holds for the rest
// of the process.
bool file_system_asked = false;

std::string current_directory() {
  std::vector<char> buffer(4096);
  // Fails when the path and its terminator exceed the 4096 bytes; the empty result makes the
  // caller leave out the parenthesis.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  return buffer.data();
}

}  // namespace

void ask_file_system_for_causes() { file_system_asked = true; }

OpenCause diagnose_open_failure(const std::string& name, bool read_failed) {
  if (!file_system_asked) {
    return {OpenFailure::kOther,
            read_failed ? "could not be read near position 0" : "cannot be opened for reading"};
  }
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    // Copied at once, because later library calls may overwrite errno before strerror needs it.
    const int error = errno;
    // ENOTDIR arises when a path such as a/b runs through a plain file a.
    if (error == ENOENT || error == ENOTDIR) {
      if (!name.empty() && name[0] == '/') return {OpenFailure::kNoSuchFile, "does not exist"};
      const std::string cwd = current_directory();
      return {OpenFailure::kNoSuchFile, "does not exist in the current directory" +
                                            (cwd.empty() ? "" : " (" + cwd + ")") +
                                            ", against which the parameter file's names are taken"};
    }
    if (error == EACCES) {
      return {OpenFailure::kPermission,
              "cannot be reached: permission denied on a directory of its path"};
    }
    return {OpenFailure::kOther, std::string("cannot be opened: ") + std::strerror(error)};
  }
  // stat follows symbolic links, so a link to a directory ends here too.
  if (S_ISDIR(st.st_mode)) return {OpenFailure::kDirectory, "is a directory, not a file"};
  // stat has already reached the file, so EACCES here normally concerns the file itself; other
  // access errors fall through to the general texts.
  if (::access(name.c_str(), R_OK) != 0 && errno == EACCES) {
    return {OpenFailure::kPermission, "cannot be read: permission denied"};
  }
  if (read_failed) return {OpenFailure::kOther, "could not be read near position 0"};
  return {OpenFailure::kOther, "cannot be opened for reading"};
}

}  // namespace qv::check
