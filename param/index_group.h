// param/index_group.h: the index lines of one data file in the plan of the parameter file
// (param/parameter_plan.h), each with the member lines read after it; rebuild/index_job.h
// builds one of them.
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
  // The relative key position j of the index line within its data file (INDEX_LINE_ERR names
  // it); member line i of the job (from 0) is ordinal k = i + 1, at position j + k, with the key
  // number index.key_number + k.
  std::int16_t position = 0;
  IndexLine index;
  MemberLine members[kMaxFileNumbers];
  std::int16_t member_lines = 0;    // member lines read
  bool member_line_failed = false;  // the next member line could not be read
  // The key definitions as they stood once this job's lines were read: its build takes these.
  // Each line of the job defines a key number of its own (n, n + 1, ...), so the definition of
  // each is also what it was right after its own line.
  KeyDefinition definitions[kMaxFileNumbers] = {};
};

struct IndexGroup {
  std::vector<IndexJob> jobs;
  bool index_line_failed = false;  // an index line after the last job could not be read
  // Whether a line failed: the plan records its code and file (ParameterPlan::failure).
  bool line_failed() const {
    return index_line_failed || (!jobs.empty() && jobs.back().member_line_failed);
  }
};

}  // namespace qv
