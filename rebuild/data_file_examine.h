// rebuild/data_file_examine.h: examination of one data file: open, header corrections, the
// decision to rescan, the rescan, the report and the close.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Whether `name` is the parameter file's or the run marker's: no data file may be either, and the
// examination refuses such a name with OPEN_FAILED_ERR (12) before it opens anything.
bool is_run_file_name(const RebuildContext& r, const char* name);

// Examines data file d. Returns 0 to go on, non-zero to stop the run (rebuild_error and
// rebuild_error_file already set): among the codes, OPEN_FAILED_ERR (12) for a file that cannot be
// opened and FILE_TOO_LARGE_ERR (39) for one longer than kLargestFileSize, both before anything
// of the file is read or written.
[[nodiscard]] Status examine_data_file(NodePool& pool, RebuildContext& r, std::int16_t d,
                                       const char* name, std::uint16_t record_length,
                                       std::uint16_t extension_size, std::uint16_t file_mode);

}  // namespace qv
