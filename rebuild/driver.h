// rebuild/driver.h: the rebuild driver: the walk over the parameter file, data file by data file,
// handing each data file, index file and additional member to the step that examines it.
// The driver owns the order of work, the record buffer's size, the work area and the rule that
// the first failure ends the run; it rebuilds nothing itself.
#pragma once

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/index_workers.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Allocates the work area, opens the parameter file by name, reads the start-up line, starts
// the engine with data_file_count + key_file_count file numbers, then walks every data file line
// with its index, member and segment lines. Returns 0 when every line was processed (the
// parameter file is then closed); otherwise non-zero, with the outcome in rebuild_error and
// rebuild_error_file: NO_WORK_AREA_ERR (121, work area), PARAMETER_FILE_ERR (102, the file
// cannot be opened, or its name has 32 or more characters), RUN_IN_PROGRESS_ERR (101) with file 0
// when another run over the same parameter file holds its lock (rebuild/run_lock.h), the start-up
// line's or engine start-up's code with file 0, a line's code with its file,
// NO_RECORD_BUFFER_ERR (120) with the data file line's position when the record buffer cannot be
// had, or what a step set. Before the first data file is examined the run marker is made durable
// (CREATE_FAILED_ERR (16) with file 0 when it cannot be); after a complete walk every file the
// run opened is synced and the marker removed (OPEN_FAILED_ERR (12) or WRITE_FAILED_ERR (37)
// with the file's number when a sync cannot be done).
// The index builds of each data file run on `workers`' platforms when given (see
// rebuild/index_workers.h), else in `e`.
[[nodiscard]] Status run_rebuild(NodePool& pool, RebuildContext& r, const char* parameter_file_name,
                                 IndexWorkerPlatforms* workers = nullptr);

}  // namespace qv
