// rebuild/index_examine.h: examination of one index file (keep it, or remove, re-create and
// reload it) and the rebuild of its additional members.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "param/param_file.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Examines the index file of `index` (its key number n) of data file `data`. Returns 0 to go on,
// non-zero to stop the run (rebuild_error set). Leaves members_rebuild_needed 1 when the file was
// re-created, else 0.
[[nodiscard]] Status examine_index_file(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                                        const IndexLine& index);

// Defines and loads additional member k (from 1) of the re-created index file of `index`, with
// the figures of its member line.
[[nodiscard]] Status rebuild_member_index(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                                          const IndexLine& index, const MemberLine& line,
                                          std::int16_t k);

}  // namespace qv
