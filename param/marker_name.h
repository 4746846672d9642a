// param/marker_name.h: the name of a run's marker (rebuild/run_marker.h), from the name of its
// parameter file: the parameter file's name followed by kMarkerSuffix. The marker is no engine
// file (no file number, no block), so the 31-character limit of engine file names does not bind
// it: it may be up to 31 + 11 characters long. It is never cut short, which could name another
// file. The rebuild and the checker name it alike.
#pragma once

#include <cstddef>

#include "files/engine.h"

namespace qv {

inline constexpr const char* kMarkerSuffix = ".rebuilding";
inline constexpr std::size_t kMarkerSuffixLength = 11;
inline constexpr std::size_t kMarkerNameSize = kFileNameSize + kMarkerSuffixLength;

// The marker's name for a parameter file name of at most 31 characters; false (and an empty
// name) for a longer one, which no run accepts.
bool marker_name_of(const char* parameter_file_name, char (&marker)[kMarkerNameSize]);

// Whether `name` is the marker of the run over `parameter_file_name`; such a name must never be
// examined, kept, removed or re-created as a data or index file.
bool is_marker_name(const char* parameter_file_name, const char* name);

}  // namespace qv
