// rebuild/index_job.h: the build of one index line of a data file, read ahead with its member
// lines (param/index_group.h): examine the index file, then rebuild its members.
#pragma once

#include "btree/node_pool.h"
#include "param/index_group.h"
#include "param/param_file.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Builds one job on engine `e` with context `r`: its key definitions are installed, the index
// file examined, and each member read rebuilt when the file was re-created. Returns 0 to go on;
// otherwise the step's code with rebuild_error set (a member line that could not be read is not
// reported here: the caller reports the group's line failure once every job has succeeded).
// `ordinal` (from 1) of `count`: the job's place among its data file's index lines, for the
// run's watch (files/run_events.h).
[[nodiscard]] Status run_index_job(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                                   const IndexJob& job, std::size_t ordinal, std::size_t count);

}  // namespace qv
