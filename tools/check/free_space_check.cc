// tools/check/free_space_check.cc: walker, entry and node checks of a free-space index.
// Entries and free areas are matched without remembering either: every entry must name a free
// area of its length, every free area's key must be found by a descent, and the counts must
// agree. Nodes and 0xFBFB areas are matched by count and by the sum of a mix of their positions
// (equal sets give equal sums; a node placed elsewhere changes the sum), besides the mark that
// every node must have in front of it.
#include "tools/check/free_space_check.h"

#include <string>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "tools/check/tree_findings.h"
#include "tools/check/tree_search.h"

namespace qv::check {

namespace {

constexpr const char* kPrefix = "free-space index: ";

}  // namespace

bool check_free_space_index(Engine& e, DataFile& data, const AreaCounts& counts,
                            FileReport& report) {
  const std::int64_t before = report.finding_count;
  const FileHeader& h = data.header();
  const TreeLayout layout = tree_layout(h, data.file().size());
  const std::uint32_t node_size = data.node_size;

  std::int64_t bad_marks = 0;
  std::uint32_t first_bad_mark = 0;
  const NodeReader read = [&](std::uint32_t position, std::uint8_t* node) {
    if (!data.file().read_at(position, node, node_size)) return false;
    RecordMark mark;
    if (!data.read_mark(position, mark) || mark.mark != kMarkNode ||
        mark.area_length != node_size || mark.used_length != node_size) {
      if (bad_marks++ == 0) first_bad_mark = position;
    }
    return true;
  };

  // Entry findings wait for the walk's verdict: in a broken tree they would only repeat it.
  FileReport entries;
  const LeafVisitor visit = [&](const std::uint8_t* key, std::uint32_t position) {
    const std::uint16_t length = load_u16_be(key);
    const RecordState state = data.record_at(position);
    RecordMark mark;
    if (state == RecordState::kFree && data.read_mark(position, mark) &&
        mark.area_length == length) {
      return;
    }
    entries.add("free-space-entry", std::string(kPrefix) + "the entry for " + num(length) +
                                        " bytes at " + num(position) + " finds " +
                                        (state == RecordState::kFree
                                             ? "a free area of " + num(mark.area_length) + " bytes"
                                             : std::string(state_text(state, StateWords::kArea))));
  };

  const TreeWalk walk = walk_tree(e, h, layout, read, visit);
  report.has_tree = true;
  report.tree = tree_shape(walk);
  add_tree_findings(walk, "free-space-", kPrefix, report);
  if (!tree_usable(walk)) return true;

  for (const Finding& f : entries.findings) report.add(f.code, f.message);
  for (std::int64_t n = static_cast<std::int64_t>(entries.findings.size());
       n < entries.finding_count; ++n) {
    report.add("free-space-entry", std::string(kPrefix) + "further entry");
  }
  if (bad_marks > 0) {
    report.add("free-space-node-mark", std::string(kPrefix) + num(bad_marks) +
                                           " node(s) without a 0xFBFB mark of the node size, "
                                           "the first at " +
                                           num(first_bad_mark));
  }

  TreeSearch search(e, h, layout, read);
  std::int64_t nodes = 0;
  std::uint64_t node_sum = 0;
  if (!search.for_each_node([&](std::uint32_t position) {
        ++nodes;
        node_sum += position_mix(position);
      })) {
    report.add("read-failed", std::string(kPrefix) + "a node could not be read again");
    return true;
  }
  if (nodes != counts.nodes) {
    report.add("free-space-nodes", std::string(kPrefix) + "it has " + num(nodes) +
                                       " nodes; the file holds " + num(counts.nodes) +
                                       " index node areas");
  } else if (node_sum != counts.node_sum) {
    report.add("free-space-nodes",
               std::string(kPrefix) + "its nodes are not the file's index node areas");
  }

  // Every free area must be found under its own space key.
  std::uint8_t key[kSpaceKeyLength];
  bool unreadable = false;
  data.for_each_area([&](std::uint32_t position, const RecordMark& mark) {
    if (mark.mark != kMarkFree) return true;
    build_space_key(key, mark.area_length, position);
    std::uint32_t pointer = 0;
    const TreeSearch::Found found = search.find(key, pointer);
    if (found == TreeSearch::Found::kUnreadable) {
      unreadable = true;
      return false;
    }
    if (found == TreeSearch::Found::kNo) {
      report.add("free-space-missing", "the free area at " + num(position) + " (" +
                                           num(mark.area_length) +
                                           " bytes) is missing from the free-space index");
    }
    return true;
  });
  if (unreadable)
    report.add("read-failed", std::string(kPrefix) + "a node could not be read again");
  return report.finding_count > before;
}

}  // namespace qv::check
