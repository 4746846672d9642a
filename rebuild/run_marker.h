// rebuild/run_marker.h: the marker of a run in progress, a file next to the parameter file.
// A run creates it, durably, before it changes any file, and removes it only after a complete
// walk, once every file the run opened has been flushed to stable storage. A run that finds it
// knows that an earlier run over the same parameter file stopped somewhere (a crash, a full
// disk, a fatal stop, a failed step) and treats every data file as changed: it sets
// rebuild_forced, so every data file is rescanned and every index re-created. Nothing a stopped
// run left behind can then be kept on the strength of a header that merely looks sound.
//
// Ends of data. Before a run extends a variable-length data file (the new nodes of its
// free-space index go behind its last area), it appends the file's end of data to the marker,
// as the line "end of data E NAME" (E the last byte of the last area, NAME as the data file line
// gives it), and syncs the marker. A disk may keep any part of the writes made since a sync, in
// any order; without the record, a node body that reached the disk in front of its mark would
// look like damage behind the data. A run that finds the marker reads every such line and
// treats everything behind a file's recorded end as the earlier run's own, as fill: its rescan
// stops there and writes fill over it before the file grows again. The first record of a file
// stays until the marker goes. A line that was not written whole (no newline, a field that does
// not parse) is ignored: the run that wrote it had not yet extended the file. A marker without
// such lines (one of an older run) is read as a marker without records.
//
// The marker's name is the parameter file's name followed by kMarkerSuffix (param/marker_name.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/engine.h"
#include "param/marker_name.h"
#include "rebuild/rebuild_context.h"

namespace qv {

class RunMarker {
 public:
  explicit RunMarker(const char* parameter_file_name);

  // Called before each data file is examined; does its work on the first call only. A marker
  // left by an earlier run sets rebuild_forced; otherwise the marker is created, written, synced
  // and closed, and its directory synced where the platform can. Returns 0, or
  // CREATE_FAILED_ERR (16) with rebuild_error CREATE_FAILED_ERR and file 0 when the marker cannot
  // be made durable or a symbolic link stands at its name (then with a line on standard error,
  // rebuild/link_refusal.h): the run then stops before it has changed anything. The marker is
  // created as a new file (Platform::create_new), never through a link.
  [[nodiscard]] Status begin(Engine& e, RebuildContext& r);

  // Called after a complete walk. Syncs every file the run opened (by the names in the file
  // blocks) and their directories, then removes the marker. Returns 0, or OPEN_FAILED_ERR (12, a
  // file cannot be opened for the sync) or WRITE_FAILED_ERR (37, the sync failed), also in
  // rebuild_error with that file's number in rebuild_error_file; the marker then stays, and the
  // next run repairs everything again.
  // Does nothing when begin() never ran.
  [[nodiscard]] Status finish(Engine& e);

  // Called when the run stops before its end without having changed any file: removes the
  // marker when this run created it (there is nothing for the next run to repair) and returns
  // whether it was removed. A marker found by begin() stays: the earlier run's changes are still
  // there to repair.
  bool withdraw(Engine& e);
  bool created() const { return created_; }
  const char* name() const { return name_; }

  // The end of data recorded for the data file `name`, by this run or by the run that left the
  // marker; false when there is none.
  bool recorded_end(const char* name, std::uint32_t& end) const;
  // Records `end` for `name` (the first record of a name stands) and syncs the marker. Returns 0,
  // or 16 (also in engine_error) when the record cannot be made durable, a symbolic link now
  // standing at the marker's name included (it is not written through; a line on standard error
  // says so): the file must then not be extended.
  [[nodiscard]] Status record_end(Engine& e, const char* name, std::uint32_t end);

 private:
  struct RecordedEnd {
    char name[kFileNameSize] = {};
    std::uint32_t end = 0;
  };
  void read_ends(Platform& os, int handle);
  // After a write of the marker through `handle` (`written`: whether it was whole): syncs and
  // closes it, and notes the step that failed. True when the marker is on disk.
  bool settle_marker_write(Engine& e, int handle, bool written);
  bool remember_end(const char* name, std::size_t length, std::uint32_t end);

  char name_[kMarkerNameSize] = {};
  bool begun_ = false;
  bool created_ = false;  // by this run's begin()
  RecordedEnd ends_[kMaxFileNumbers] = {};
  int end_count_ = 0;
};

}  // namespace qv
