// rebuild/rebuild_context.h: the rebuild utility's own state for one run: the record buffer, the
// work area, the flags that pass between the steps, the claims register and the batch state.
// The engine's state is files/engine.h; the driver builds one RebuildContext per run.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/engine.h"
#include "keys/key_definition.h"
#include "param/param_file.h"

namespace qv {

inline constexpr std::int32_t kWorkAreaSize = 32760;

class RunMarker;

// The parameter file's tables (the data file count, the claimed file numbers, the key
// definitions) are the base: the readers of the parameter file fill them.
struct RebuildContext : ParameterTables {
  // The one record buffer of the run: rescans and key loading read records into it. It only
  // grows; zero-filled when allocated.
  std::uint8_t* record_buffer = nullptr;
  std::uint16_t record_buffer_size = 0;
  // The batch area of the key loader, allocated once.
  std::uint8_t* work_area = nullptr;
  std::int32_t work_area_size = 0;

  char parameter_file_name[kFileNameSize] = {};
  // The marker of the run (rebuild/run_marker.h), once the driver has made it: the variable-length
  // rescan records each file's end of data in it before the file grows.
  RunMarker* marker = nullptr;

  // Flags between the steps. rebuild_forced is run-wide: once set, every later data file is
  // rescanned too.
  std::int16_t rebuild_forced = 0;
  std::int16_t header_rewrite_needed = 0;
  std::int16_t data_file_compacted = 0;
  std::int16_t data_file_rebuilt = 0;
  std::int16_t members_rebuild_needed = 0;

  // Names of the data and index files met so far in the run, so that an index line can never
  // remove a file that the run already uses.
  char used_names[kMaxFileNumbers][kFileNameSize] = {};
  std::int16_t used_name_count = 0;
};

// Records the name of a data or index file that the run uses, so that no later index line can
// remove, keep or re-create that file as its own. Every name takes a file number, so the table of
// 40 never fills; a name that does not fit is simply not recorded.
inline void record_used_name(RebuildContext& r, const char* name) {
  if (r.used_name_count < 0 || r.used_name_count >= kMaxFileNumbers) return;
  char* slot = r.used_names[r.used_name_count];
  const std::size_t length = strnlen(name, kFileNameSize - 1);
  std::memset(slot, 0, kFileNameSize);
  std::memcpy(slot, name, length);
  r.used_name_count = static_cast<std::int16_t>(r.used_name_count + 1);
}

}  // namespace qv
