// rebuild/data_file_examine.h: examination of one data file: open, header corrections, the
// decision to rescan, the rescan, the report and the close.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Examines data file d. Returns 0 to go on, non-zero to stop the run (rebuild_error and
// rebuild_error_file already set).
[[nodiscard]] Status examine_data_file(NodePool& pool, RebuildContext& r, std::int16_t d,
                                       const char* name, std::uint16_t record_length,
                                       std::uint16_t extension_size, std::uint16_t file_mode);

}  // namespace qv
