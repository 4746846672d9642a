// cli/backup.h: the copy that --backup makes before a run: every data file and index file
// that the parameter file names, as far as the run will read it, that exists now.
#pragma once

#include <string>
#include <vector>

namespace qv {

// The names of the files a run over `parameter_file` may change, in the order it meets them,
// each once: every data file and index file of the lines up to the first line the run refuses
// (the run stops there). Read with the rebuild's own reader.
std::vector<std::string> files_a_run_may_change(const char* parameter_file);

// Copies each of `names` that exists into `directory` (created when missing) under the same
// name, syncs each copy and the directory, and returns true. Each copy takes its original's
// owner, group and permission bits; one that cannot adds a line for standard error to `notes`
// and is kept. Refuses, copying nothing, when `directory` already holds a file or a symbolic
// link of one of the names, or cannot be made; `message` then says why. A copy is never written
// through a symbolic link. On success `message` says what was copied.
bool back_up(const std::vector<std::string>& names, const std::string& directory,
             std::string& message, std::vector<std::string>& notes);

}  // namespace qv
