// rebuild/driver.cc: the walk over the parameter file.
// The values read from the current lines live in the driver's line structs; the data file line's
// stay valid while its index and member lines are read, because the segment checks of those
// lines need its record length and mode.
#include "rebuild/driver.h"

#include <cstring>
#include <string>

#include "param/parameter_plan.h"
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

Status line_refused(Engine& e, const ParameterPlan& plan) {
  return set_rebuild_error(e, plan.failure.code, plan.failure.file);
}

// The walk over the data file lines, from the first, as the plan reader reads them; stops at the
// first failure. `unopened` is set to the data file's name when that failure is a data file that
// could not be opened.
Status walk_data_files(NodePool& pool, RebuildContext& r, ParameterPlanReader& reader,
                       const ParameterPlan& plan, RunMarker& marker,
                       IndexWorkerPlatforms* workers, const char*& unopened) {
  Engine& e = pool.e;
  while (DataFileGroup* group = reader.read_data_file_line()) {
    if (group->line_failed) return line_refused(e, plan);
    const DataFileLine& data = group->data;
    record_used_name(r, data.data_file_name);
    const auto record_length = static_cast<std::uint16_t>(data.record_length);
    if (auto rc = size_record_buffer(e, r, record_length, group->position); rc != kOk) return rc;
    // Nothing has been changed before the first examination: the marker reaches the disk first.
    if (auto rc = marker.begin(e, r); rc != kOk) return rc;
    // From here on every change counts: the marker's own creation does not.
    if (group->position == 0 && e.changes != nullptr) e.changes->start();
    if (Status rc =
            examine_data_file(pool, r, data.data_file_number, data.data_file_name, record_length,
                              static_cast<std::uint16_t>(data.extension_size),
                              static_cast<std::uint16_t>(data.file_mode));
        rc != kOk) {
      if (rc == OPEN_FAILED_ERR && !is_run_file_name(r, data.data_file_name)) {
        unopened = data.data_file_name;
      }
      return rc;
    }

    // The index lines are read ahead of their builds (param/index_group.h), which may then
    // run at the same time (rebuild/index_workers.h).
    reader.read_index_lines(*group);
    if (Status rc = run_index_jobs(pool, r, data, group->indexes, workers); rc != kOk) {
      return rc;
    }
    if (group->indexes.line_failed()) return line_refused(e, plan);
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
    note_failure(e, PARAMETER_FILE_ERR, Operation::kOpen, Subject::kParameterFile,
                 parameter_file_name, true);
    e.failure.reason = "its name has more than 31 characters";
    return set_rebuild_error(e, PARAMETER_FILE_ERR, 0);
  }
  const int id = e.os.open_text(parameter_file_name);
  if (id < 0) {
    note_failure(e, PARAMETER_FILE_ERR, Operation::kOpen, Subject::kParameterFile,
                 parameter_file_name);
    return set_rebuild_error(e, PARAMETER_FILE_ERR, 0);
  }
  ParameterStream stream{e.os, id};
  // One run at a time: a second run stops here, before it has read or changed anything.
  if (auto rc = take_run_lock(e, parameter_file_name); rc != kOk) return rc;

  ParameterPlan plan;
  ParameterPlanReader reader(e, r, stream, plan);
  if (reader.read_start_line() != kOk) return set_rebuild_error(e, plan.failure.code, 0);
  if (Status rc = start_engine_and_pool(pool, plan.start.buffer_count, plan.file_numbers(),
                                        plan.start.node_sectors);
      rc != kOk) {
    return set_rebuild_error(e, rc, 0);
  }

  // A run that stops anywhere after its first change leaves the marker, and the next run
  // repairs everything (rebuild/run_marker.h).
  RunMarker marker(parameter_file_name);
  r.marker = &marker;
  const char* unopened = nullptr;
  Status rc = walk_data_files(pool, r, reader, plan, marker, workers, unopened);
  if (rc == kOk) {
    e.os.close_text(id);
    rc = marker.finish(e);
  }
  if (rc != kOk) end_unchanged_run(e, marker, unopened);
  r.marker = nullptr;  // the marker goes with this call
  return rc;
}

}  // namespace qv
