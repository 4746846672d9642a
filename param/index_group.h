// param/index_group.h: the index lines of one data file, read ahead of their builds
// (rebuild/index_job.h builds one of them).
//
// Reading a line prints nothing and depends on nothing that a build changes, so the lines of a
// data file can all be read before its first index is examined: what the run prints and does is
// the same as when each line is read just before its step. A line that cannot be read ends the
// group; its failure is reported after the builds before it, as the walk line by line would.
#pragma once

#include <cstdint>
#include <vector>

#include "files/engine.h"
#include "keys/key_definition.h"
#include "param/param_file.h"

namespace qv {

// One index line with the member lines read after it.
struct IndexJob {
  IndexLine index;
  MemberLine members[kMaxFileNumbers];
  std::int16_t member_lines = 0;    // member lines read
  bool member_line_failed = false;  // the next member line could not be read
  // The key definitions as they stood once this job's lines were read: its build takes these.
  KeyDefinition definitions[kMaxFileNumbers] = {};
};

struct IndexGroup {
  std::vector<IndexJob> jobs;
  bool index_line_failed = false;  // an index line after the last job could not be read
  // Whether a line failed: its code is in the parameter error registers.
  bool line_failed() const {
    return index_line_failed || (!jobs.empty() && jobs.back().member_line_failed);
  }
};

// Reads every index and member line of data file `data` into `group`, up to the first that
// cannot be read.
void read_index_group(Engine& e, ParameterTables& r, ParameterStream& stream,
                      const DataFileLine& data, IndexGroup& group);

}  // namespace qv
