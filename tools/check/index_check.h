// tools/check/index_check.h: the checks of one index file and its additional members.
// Each index (host or member): its header against the parameter file; its tree, walked by the
// tree walker (every invariant of the node format); every entry against the data record it points
// to (an active record whose key, built by the key definition, is the entry's key); and every
// active record with a key against the tree (its key looked up by a descent from the root).
#pragma once

#include <vector>

#include "files/engine.h"
#include "tools/check/data_check.h"
#include "tools/check/plan.h"
#include "tools/check/report.h"

namespace qv::check {

// Checks index file `index` of the data file `data_line` (opened and judged in `data`) and
// appends one report for the index file and one for each member to `reports`, their advice
// naming `commands`.
void check_index_file(Engine& e, const DataLine& data_line, const Commands& commands,
                      DataFile& data, const DataVerdict& verdict, const IndexPlan& index,
                      std::vector<FileReport>& reports);

}  // namespace qv::check
