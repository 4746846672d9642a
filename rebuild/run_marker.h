// rebuild/run_marker.h: the marker of a run in progress, a file next to the parameter file.
// A run creates it, durably, before it changes any file, and removes it only after a complete
// walk, once every file the run opened has been flushed to stable storage. A run that finds it
// knows that an earlier run over the same parameter file stopped somewhere (a crash, a full
// disk, a fatal stop, a failed step) and treats every data file as changed: it sets
// rebuild_forced, so every data file is rescanned and every index re-created. Nothing a stopped
// run left behind can then be kept on the strength of a header that merely looks sound.
//
// The marker's name is the parameter file's name followed by kMarkerSuffix. It is no engine file
// (no file number, no block), so the 31-character limit of engine file names does not bind it:
// it may be up to 31 + 11 characters long. It is never cut short, which could name another file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/engine.h"
#include "rebuild/rebuild_context.h"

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

class RunMarker {
 public:
  explicit RunMarker(const char* parameter_file_name);

  // Called before each data file is examined; does its work on the first call only. A marker
  // left by an earlier run sets rebuild_forced; otherwise the marker is created, written, synced
  // and closed, and its directory synced where the platform can. Returns 0, or
  // CREATE_FAILED_ERR (16) with rebuild_error CREATE_FAILED_ERR and file 0 when the marker cannot
  // be made durable: the run then stops before it has changed anything.
  [[nodiscard]] Status begin(Engine& e, RebuildContext& r);

  // Called after a complete walk. Syncs every file the run opened (by the names in the file
  // blocks) and their directories, then removes the marker. Returns 0, or OPEN_FAILED_ERR (12, a
  // file cannot be opened for the sync) or WRITE_FAILED_ERR (37, the sync failed), also in
  // rebuild_error with that file's number in rebuild_error_file; the marker then stays, and the
  // next run repairs everything again.
  // Does nothing when begin() never ran.
  [[nodiscard]] Status finish(Engine& e);

 private:
  char name_[kMarkerNameSize] = {};
  bool begun_ = false;
};

}  // namespace qv
