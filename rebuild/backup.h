// rebuild/backup.h: the copy that --backup makes before a run: every data file and index file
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
// name, syncs each copy and the directory, and returns true. Refuses, copying nothing, when
// `directory` already holds a file of one of the names, or cannot be made; `message` then says
// why. On success `message` says what was copied.
bool back_up(const std::vector<std::string>& names, const std::string& directory,
             std::string& message);

}  // namespace qv
