// tools/check/open_failure.h: why a file named in the parameter file could not be opened or read
// as a file, asked of the file system after the platform has failed to open or read it. Names
// are taken relative to the current directory, as both programs open them.
#pragma once

#include <string>

namespace qv::check {

enum class OpenFailure {
  kNoSuchFile,  // nothing of that name (or a directory on its path is missing)
  kPermission,  // the file or a directory on its path refuses the user
  kDirectory,   // the name is a directory
  kOther,       // any other reason (text says which)
};

struct OpenCause {
  OpenFailure kind = OpenFailure::kOther;
  // What is wrong, without the file name and without a final period: "does not exist in the
  // current directory (/srv/data)", "cannot be read: permission denied", "is a directory".
  std::string text;
};

// The cause for `name`; `read_failed` tells that the open succeeded but the first read did not
// (a directory opens but cannot be read). Asks the file system only after
// ask_file_system_for_causes() (qvault-check's main does so): a check over another platform (the
// tests' in-memory files) would otherwise be told about files it does not see, and gets kOther.
OpenCause diagnose_open_failure(const std::string& name, bool read_failed = false);
void ask_file_system_for_causes();

}  // namespace qv::check
