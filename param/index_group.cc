// param/index_group.cc: reading a data file's index lines ahead.
#include "param/index_group.h"

#include <cstring>

namespace qv {

void read_index_group(Engine& e, ParameterTables& r, ParameterStream& stream,
                      const DataFileLine& data, IndexGroup& group) {
  group.jobs.clear();
  group.index_line_failed = false;
  // j is an upper bound, not a sum that must match: an index line whose members carry j past
  // the number of keys ends the data file's group. A negative number of keys reads none.
  std::int16_t j = 0;
  while (j < data.key_count) {
    IndexJob job;
    if (read_index_line(e, r, stream, data, j, job.index) != kOk) {
      group.index_line_failed = true;
      return;
    }
    const std::int16_t n = job.index.key_number;
    // Member lines are always read and checked, whether or not the member is rebuilt. The
    // first key number of 40 or more stops the run, so k stays small.
    for (std::int32_t k = 1; k <= job.index.member_count; ++k) {
      const auto ordinal = static_cast<std::int16_t>(k);
      // (n + k reaches 40, which the reader refuses, before the table is full.)
      if (job.member_lines >= kMaxFileNumbers ||
          read_member_line(e, r, stream, data, static_cast<std::int16_t>(j + ordinal), n + k,
                           job.members[job.member_lines]) != kOk) {
        job.member_line_failed = true;
        break;
      }
      job.member_lines = static_cast<std::int16_t>(job.member_lines + 1);
    }
    std::memcpy(job.definitions, r.keys.by_number, sizeof job.definitions);
    const bool failed = job.member_line_failed;
    group.jobs.push_back(job);
    if (failed) return;
    j = static_cast<std::int16_t>(j + job.index.member_count + 1);
  }
}

}  // namespace qv
