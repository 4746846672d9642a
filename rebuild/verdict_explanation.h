// rebuild/verdict_explanation.h: the line on standard error that says why a run ended with an
// Error Code: which file (by name, and by number for an engine file), the step that failed, the
// operating system's reason when a call of it failed (else the program's own), and what to do.
//
//   qvault-rebuild: cannot OPERATION NAME (WHICH): REASON. ADVICE
//
// WHICH is "the parameter file", "the run marker" or "file N". The advice is one sentence per
// class of codes, the one docs/codes.md gives. The verdict on standard output stays as it is.
#pragma once

#include <string>

#include "files/engine.h"

namespace qv {

// The line, ending in a newline, for the verdict in e.errors with its note e.failure (the note
// counts only when its code is the verdict's); "" when the verdict is ".". `parameter_file_name`
// names the parameter file of the run.
std::string verdict_explanation(const Engine& e, const char* parameter_file_name);

}  // namespace qv
