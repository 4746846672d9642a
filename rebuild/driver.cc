// rebuild/driver.cc: the walk over the parameter file.
// The values read from the current lines live in the driver's line structs; the data file line's
// stay valid while its index and member lines are read, because the segment checks of those
// lines need its record length and mode.
#include "rebuild/driver.h"

#include <cstring>
#include <string>

#include "param/index_group.h"
#include "param/param_file.h"
#include "rebuild/data_file_examine.h"
#include "rebuild/index_workers.h"
#include "rebuild/record_buffer.h"
#include "rebuild/run_lock.h"
#include "rebuild/run_marker.h"

namespace qv {
namespace {

// Grows the record buffer to `length` bytes when it is smaller; 0 on success.
Status size_record_buffer(Engine& e, RebuildContext& r, std::uint16_t length, std::int16_t i) {
  // The position of the data file line among the data file lines, not its file number.
  if (!grow_record_buffer(e, r, length)) return set_rebuild_error(e, NO_RECORD_BUFFER_ERR, i);
  return kOk;
}

Status parameter_failure(Engine& e) {
  return set_rebuild_error(e, e.errors.parameter_error, e.errors.parameter_error_file);
}

// The walk over the data file lines, from the first; stops at the first failure. `unopened` is
// set when that failure is a data file that could not be opened (`data` holds its line).
Status walk_data_files(NodePool& pool, RebuildContext& r, ParameterStream& stream,
                       RunMarker& marker, IndexWorkerPlatforms* workers, DataFileLine& data,
                       bool& unopened) {
  Engine& e = pool.e;
  for (std::int16_t i = 0; i < r.data_file_count; i = static_cast<std::int16_t>(i + 1)) {
    if (read_data_file_line(e, r, stream, data) != kOk) return parameter_failure(e);
    record_used_name(r, data.data_file_name);
    const auto record_length = static_cast<std::uint16_t>(data.record_length);
    if (auto rc = size_record_buffer(e, r, record_length, i); rc != kOk) return rc;
    // Nothing has been changed before the first examination: the marker reaches the disk first.
    if (auto rc = marker.begin(e, r); rc != kOk) return rc;
    // From here on every change counts: the marker's own creation does not.
    if (i == 0 && e.changes != nullptr) e.changes->start();
    if (Status rc =
            examine_data_file(pool, r, data.data_file_number, data.data_file_name, record_length,
                              static_cast<std::uint16_t>(data.extension_size),
                              static_cast<std::uint16_t>(data.file_mode));
        rc != kOk) {
      unopened = rc == OPEN_FAILED_ERR && !is_run_file_name(r, data.data_file_name);
      return rc;
    }

    // The index lines are read ahead of their builds (param/index_group.h), which may then
    // run at the same time (rebuild/index_workers.h).
    IndexGroup group;
    read_index_group(e, r, stream, data, group);
    if (Status rc = run_index_jobs(pool, r, data, group, workers); rc != kOk) {
      return rc;
    }
    if (group.line_failed()) return parameter_failure(e);
  }
  return kOk;
}

// A run that stops having changed no file leaves nothing for the next run to repair: the marker
// it made goes. When the stop is a data file that could not be opened, standard error says
// which, and where its name was looked for: names are taken relative to the current directory,
// so a run started from another directory than the files' stops there (the verdict stays as it
// is). Without a watch of the run's changes nothing is known, and the marker stays.
void end_unchanged_run(Engine& e, RunMarker& marker, const char* unopened) {
  if (e.changes == nullptr || e.changes->changed()) return;
  const bool ours = marker.created();
  const bool removed = marker.withdraw(e);
  if (unopened == nullptr) return;
  std::string line = std::string("qvault-rebuild: the data file ") + unopened + " cannot be opened";
  if (unopened[0] != '/') {
    char directory[4096];
    line += e.os.current_directory(directory, sizeof directory)
                ? std::string(" in ") + directory + " (the current directory, against"
                : std::string(" in the current directory (against");
    line += " which the parameter file's names are taken)";
  }
  line += "; nothing was changed, and ";
  if (removed) {
    line += std::string("the run removed its marker ") + marker.name() + ".\n";
  } else if (ours) {
    line += std::string("the run could not remove its marker ") + marker.name() + ".\n";
  } else {
    line += std::string("the marker ") + marker.name() + " of an earlier run stays.\n";
  }
  e.os.error_write(line.data(), line.size());
}

}  // namespace

Status run_rebuild(NodePool& pool, RebuildContext& r, const char* parameter_file_name,
                   IndexWorkerPlatforms* workers) {
  Engine& e = pool.e;
  r.work_area_size = kWorkAreaSize;
  r.work_area =
      static_cast<std::uint8_t*>(zeroed_alloc(e, 1, static_cast<std::uint16_t>(kWorkAreaSize)));
  if (r.work_area == nullptr) return set_rebuild_error(e, NO_WORK_AREA_ERR, 0);

  // The name field holds 31 characters: a longer name is refused as a file that cannot be
  // opened, rather than cut short to the name of some other file.
  if (std::strlen(parameter_file_name) >= static_cast<std::size_t>(kFileNameSize)) {
    return set_rebuild_error(e, PARAMETER_FILE_ERR, 0);
  }
  const int id = e.os.open_text(parameter_file_name);
  if (id < 0) return set_rebuild_error(e, PARAMETER_FILE_ERR, 0);
  ParameterStream stream{e.os, id};
  // One run at a time: a second run stops here, before it has read or changed anything.
  if (auto rc = take_run_lock(e, parameter_file_name); rc != kOk) return rc;

  StartLine start;
  if (read_start_line(e, r, stream, start) != kOk) {
    return set_rebuild_error(e, e.errors.parameter_error, 0);
  }
  const auto files = static_cast<std::int16_t>(r.data_file_count + start.key_file_count);
  if (Status rc = start_engine_and_pool(pool, start.buffer_count, files, start.node_sectors);
      rc != kOk) {
    return set_rebuild_error(e, rc, 0);
  }

  // A run that stops anywhere after its first change leaves the marker, and the next run
  // repairs everything (rebuild/run_marker.h).
  RunMarker marker(parameter_file_name);
  r.marker = &marker;
  DataFileLine data;
  bool unopened = false;
  Status rc = walk_data_files(pool, r, stream, marker, workers, data, unopened);
  if (rc == kOk) {
    e.os.close_text(id);
    rc = marker.finish(e);
  }
  if (rc != kOk) end_unchanged_run(e, marker, unopened ? data.data_file_name : nullptr);
  r.marker = nullptr;  // the marker goes with this call
  return rc;
}

}  // namespace qv
