// rebuild/index_examine.cc: PLACEHOLDER until the index rebuild lands: both steps succeed
// without printing, keep every index and rebuild no member.
#include "rebuild/index_examine.h"

namespace qv {

Status examine_index_file(Engine& e, RebuildContext& r, std::int16_t, const char*, const char*,
                          std::int16_t n, std::int16_t, std::int16_t, std::int16_t, std::int16_t,
                          std::uint16_t, std::uint16_t) {
  r.members_rebuild_needed = 0;
  return set_rebuild_error(e, kOk, n);
}

Status rebuild_member_index(Engine& e, RebuildContext&, std::int16_t, const char*, const char*,
                            std::int16_t n, std::int16_t, std::int16_t, std::int16_t,
                            std::int16_t) {
  return set_rebuild_error(e, kOk, n);
}

}  // namespace qv
