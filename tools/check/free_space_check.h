// tools/check/free_space_check.h: the free-space index of a variable-length data file, a tree of
// 6-byte space keys (area length, then data position, both most significant byte first) kept in
// the file's own 0xFBFB areas. Sound when the walker finds the tree sound, its entries are
// exactly the file's free areas and its nodes exactly the file's 0xFBFB areas.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "tools/check/data_file.h"
#include "tools/check/report.h"

namespace qv::check {

// What the walk over a variable-length file's areas counted.
struct AreaCounts {
  std::int64_t active = 0;     // active records (used_length above 0)
  std::int64_t empty = 0;      // 0xFAFA areas with used_length 0
  std::int64_t free = 0;       // 0xFDFD areas
  std::int64_t nodes = 0;      // 0xFBFB areas
  std::uint64_t node_sum = 0;  // sum of position_mix over the 0xFBFB areas' positions
};

// Walks and checks the free-space index of `data` (its areas already walked without damage into
// `counts`); adds findings and the tree's shape to `report`. Returns true when it found anything.
bool check_free_space_index(Engine& e, DataFile& data, const AreaCounts& counts,
                            FileReport& report);

}  // namespace qv::check
