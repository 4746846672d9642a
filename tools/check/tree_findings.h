// tools/check/tree_findings.h: the tree walker's results in the checker's report: each broken
// invariant as a finding with a stable code, and the walk's statistics as the tree's shape.
#pragma once

#include <cstdint>
#include <string>

#include "tools/check/tree_walker.h"
#include "tools/check/report.h"

namespace qv::check {

// Stable finding code of a walker fault, e.g. "key-order".
const char* tree_fault_code(TreeFault fault);

// Adds every finding of `walk` to `report`: codes `code_prefix` + the fault's code, messages
// `message_prefix` + the walker's text. The walker keeps only its first findings; the rest are
// counted in.
void add_tree_findings(const TreeWalk& walk, const std::string& code_prefix,
                       const std::string& message_prefix, FileReport& report);

// True when the walk reached and validated every node and found nothing wrong but, at most,
// the member's active_count: then every node a descent can reach decodes safely and the entries
// can be compared with what they should hold.
bool tree_usable(const TreeWalk& walk);

// The shape of the walked tree, fill in per cent.
TreeShape tree_shape(const TreeWalk& walk);

// A 64-bit mix of a position, for comparing two sets of positions by their sums.
inline std::uint64_t position_mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace qv::check
