// tools/check/tree_findings.cc: walker faults and statistics into the report.
#include "tools/check/tree_findings.h"

namespace qv::check {

// Counted-only findings are never shown as long as the walker keeps at least as many as a
// report shows.
static_assert(kMaxStoredFindings >= kShownFindings);

// The switch has no default; a value outside the listed faults falls through to the plain "tree"
// code, the same one that add_tree_findings gives to faults whose kind was not kept.
const char* tree_fault_code(TreeFault fault) {
  switch (fault) {
    case TreeFault::kHeader:
      return "header";
    case TreeFault::kNodePosition:
      return "node-position";
    case TreeFault::kReadFailed:
      return "node-unreadable";
    case TreeFault::kCycle:
      return "cycle";
    case TreeFault::kTooDeep:
      return "too-deep";
    case TreeFault::kNodeMember:
      return "node-member";
    case TreeFault::kLeafFlag:
      return "leaf-flag";
    case TreeFault::kDepth:
      return "depth";
    case TreeFault::kKeyCount:
      return "key-count";
    case TreeFault::kBytesUsed:
      return "bytes-used";
    case TreeFault::kEntryCounts:
      return "entry-counts";
    case TreeFault::kKeyOrder:
      return "key-order";
    case TreeFault::kHighKey:
      return "high-key";
    case TreeFault::kRightmostHighKey:
      return "rightmost-high-key";
    case TreeFault::kBranchKey:
      return "branch-key";
    case TreeFault::kChildLink:
      return "child-link";
    case TreeFault::kRightLink:
      return "right-link";
    case TreeFault::kLeftLink:
      return "left-link";
    case TreeFault::kActiveCount:
      return "active-count";
  }
  return "tree";
}

void add_tree_findings(const TreeWalk& walk, const std::string& code_prefix,
                       const std::string& message_prefix, FileReport& report) {
  for (const TreeFinding& f : walk.findings) {
    report.add(code_prefix + tree_fault_code(f.fault), message_prefix + f.message);
  }
  // Findings the walker counted but did not keep: counted here too, shown as "not shown".
  for (std::uint32_t n = static_cast<std::uint32_t>(walk.findings.size()); n < walk.finding_count;
       ++n) {
    // The loop starts at the number of stored findings, so the report's count rises by exactly
    // finding_count. With 60 faults counted and 50 stored, these are ten calls, all with the
    // generic code because their kind is lost.
    report.add(code_prefix + "tree", message_prefix + "further tree fault");
  }
}

bool tree_usable(const TreeWalk& walk) {
  // When some findings were counted but not stored, their faults are unknown and could be
  // structural, so the tree is refused without looking at the stored ones.
  if (!walk.complete || walk.finding_count != walk.findings.size()) return false;
  for (const TreeFinding& f : walk.findings) {
    // A wrong active_count is tolerated because it is a header figure that the walker compares
    // after reaching the last level; it says nothing against the nodes themselves.
    if (f.fault != TreeFault::kActiveCount) return false;
  }
  return true;
}

TreeShape tree_shape(const TreeWalk& walk) {
  const qv::TreeStats& s = walk.stats;
  TreeShape t;
  t.levels = s.levels;
  t.nodes = s.nodes;
  t.leaves = s.leaf_nodes;
  t.entries = static_cast<std::int64_t>(s.entries);
  // The walker keeps fill as a fraction of the leaf byte limit, so 0.75 becomes 75 per cent.
  t.fill_average = s.leaf_fill_avg * 100.0;
  t.fill_minimum = s.leaf_fill_min * 100.0;
  t.fill_maximum = s.leaf_fill_max * 100.0;
  // The two histograms have separately declared sizes. Stopping at the smaller keeps both indexes
  // in range, and buckets without a source stay 0.
  for (int i = 0; i < kHistogramBuckets && i < kFillBuckets; ++i) {
    t.histogram[i] = s.leaf_fill_histogram[i];
  }
  return t;
}

}  // namespace qv::check
