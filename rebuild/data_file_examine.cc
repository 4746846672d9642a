// rebuild/data_file_examine.cc: PLACEHOLDER until the data file examination lands: succeeds
// without printing and without touching the file.
#include "rebuild/data_file_examine.h"

namespace qv {

Status examine_data_file(Engine& e, RebuildContext& r, std::int16_t d, const char*,
                         std::uint16_t, std::uint16_t, std::uint16_t) {
  r.data_file_rebuilt = 0;
  r.data_file_compacted = 0;
  return set_rebuild_error(e, kOk, d);
}

}  // namespace qv
