// rebuild/run_lock.h: one run at a time over a parameter file. The run takes an exclusive lock
// on the parameter file itself before it looks for the run marker, and holds it until the
// process ends. The parameter file is the one file of the set that always exists and that no run
// creates, removes or writes; a lock on the marker, which runs create and remove, would let a run
// that opens the old marker just before it goes and a run that creates the new one both think
// they hold it.
// A run that finds the lock held stops before any change, with RUN_IN_PROGRESS_ERR and file 0
// and a line on standard error. Where no lock can be had at all (a file system that keeps none),
// the run goes on as it always has.
#pragma once

#include <string>

#include "files/engine.h"

namespace qv {

// The line on standard error of a run that found another one in progress, for the parameter file
// `name`.
std::string run_in_progress_line(const char* name);

// Takes the lock. Returns 0, or RUN_IN_PROGRESS_ERR (also in rebuild_error, with file 0) after
// writing run_in_progress_line to standard error.
[[nodiscard]] Status take_run_lock(Engine& e, const char* parameter_file_name);

}  // namespace qv
