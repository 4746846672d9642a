// rebuild/index_examine.h: examination of one index file (keep it, or remove, re-create and
// reload it) and the rebuild of its additional members.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Examines index file n of data file d. Returns 0 to go on, non-zero to stop the run
// (rebuild_error set). Leaves members_rebuild_needed 1 when the file was re-created, else 0.
[[nodiscard]] Status examine_index_file(Engine& e, RebuildContext& r, std::int16_t d,
                                        const char* data_file_name, const char* index_file_name,
                                        std::int16_t n, std::int16_t key_length,
                                        std::int16_t key_type, std::int16_t duplicate_flag,
                                        std::int16_t member_count, std::uint16_t extension_size,
                                        std::uint16_t file_mode);

// Defines and loads additional member k of the re-created index file n.
[[nodiscard]] Status rebuild_member_index(Engine& e, RebuildContext& r, std::int16_t d,
                                          const char* data_file_name,
                                          const char* index_file_name, std::int16_t n,
                                          std::int16_t key_length, std::int16_t key_type,
                                          std::int16_t duplicate_flag, std::int16_t k);

}  // namespace qv
