// rebuild/index_job.cc: building one index line of a data file.
#include "rebuild/index_job.h"

#include <cstring>

#include "rebuild/index_examine.h"

namespace qv {

// Takes one index line through its steps in order and stops at the first status other than kOk,
// which goes back unchanged, with the members after it left unbuilt.
Status run_index_job(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                     const IndexJob& job, std::size_t ordinal, std::size_t count) {
  if (pool.e.events != nullptr) {
    pool.e.events->index_begin(job.index.index_file_name, static_cast<int>(ordinal),
                               static_cast<int>(count));
  }
  // Where jobs share a context, this overwrites the definitions of the job before.
  std::memcpy(r.keys.by_number, job.definitions, sizeof job.definitions);
  if (Status rc = examine_index_file(pool, r, data, job.index); rc != kOk) {
    return rc;
  }
  // members[0] is passed as member 1; with member_lines at zero nothing is rebuilt.
  for (std::int16_t i = 0; i < job.member_lines; i = static_cast<std::int16_t>(i + 1)) {
    if (r.members_rebuild_needed == 0) continue;
    if (Status rc = rebuild_member_index(pool, r, data, job.index, job.members[i],
                                         static_cast<std::int16_t>(i + 1));
        rc != kOk) {
      return rc;
    }
  }
  return kOk;
}

}  // namespace qv
