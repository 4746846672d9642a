// rebuild/data_file_rescan.h: the rescan of a data file whose header shows an interrupted update,
// an older stamp or a changed record length. A fixed-length file (file_type 0) gets a new
// deleted-record chain, active count and ends; a variable-length file (file_type 2) is handed to
// rebuild/variable_rescan.h. Only the header image and the link bytes of deleted records change.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Rescans the open data file of `block` by its file_type; any other type returns FILE_FORMAT_ERR
// (122) at once.
// Returns 0 with the header image updated (delete_chain, active_count, logical_end,
// physical_end), or non-zero with the reason in engine_error; the header on disk then still
// carries update_flag 0xFF, so the next run rescans again.
// REQUIRES: the header has just been written with update_flag 0xFF and active_count 0.
[[nodiscard]] Status rescan_data_file(NodePool& pool, RebuildContext& r, FileControlBlock& block);

}  // namespace qv
