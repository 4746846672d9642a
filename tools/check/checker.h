// tools/check/checker.h: qvault-check, the read-only checker of the data files and indexes that a
// parameter file describes. check_main is the whole program short of the process: it parses the
// arguments, reads the parameter file with the rebuild's own reader, checks every file (reading
// only) and returns the exit status with the text for standard output and standard error.
#pragma once

#include <string>

#include "platform/platform.h"
#include "tools/check/report.h"

namespace qv::check {

struct Outcome {
  int status = kStatusConsistent;  // 0 consistent, 1 findings, 2 could not check
  std::string out;                 // standard output
  std::string err;                 // standard error
};

// The progress line of a check: `line`, a platform in front of the check's own that shows it
// (nullptr: none), is read through when --progress asks for it, or when `by_default` and
// neither --progress nor --no-progress is given (the last of the two counts).
struct ProgressChoice {
  Platform* line = nullptr;
  bool by_default = false;
};

// Runs qvault-check with argv[1..argc-1] against `os` (files, parameter file stream), or
// against progress.line in front of it.
Outcome check_main(Platform& os, int argc, const char* const* argv, ProgressChoice progress = {});

// Checks every file of `parameter_file` and returns the report (status settled). Used by
// check_main and by tests that look at the findings themselves.
Report run_check(Platform& os, const std::string& parameter_file);

}  // namespace qv::check
