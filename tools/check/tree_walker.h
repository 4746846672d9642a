// tools/check/tree_walker.h: a read-only checker of one index member's tree.
// The walker reads nodes through a caller-supplied reader, never through the node pool or the
// file layer, so it can look at files opened for reading only and changes nothing. It visits the
// tree level by level along the right links, two levels at a time (a branch level and the level
// below it), and reports every broken invariant:
//   - key order within and across the nodes of each level (compare_keys, strictly ascending);
//   - every node's high key: at least its keys, below its right neighbour's keys; a leaf's high
//     key equal to its last key, and all 0xFF bytes in the rightmost node of every level;
//   - each branch entry pointing to the next node of the level below, with that child's high key;
//   - right links along each level, left links of leaves, no links out of the root;
//   - key_count and bytes_used agreeing with the decoded entries, within the node's limits;
//   - node_member, leaf_flag, all leaves at one depth, at most 9 branch levels;
//   - the member's active_count equal to the number of leaf entries.
// Hostile input gives findings, never a crash or a hang: node positions are checked against the
// file before they are read, entries are validated before they are decoded, links are followed
// with cycle detection and a bound on the number of nodes the file can hold.
// Memory: two node images and a few keys, whatever the size of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files/engine.h"
#include "platform/platform.h"

namespace qv {

// Reads the node_size bytes of the node at `position` into `node`; false when it cannot.
using NodeReader = std::function<bool(std::uint32_t position, std::uint8_t* node)>;
// Called for every leaf entry in key order: its key_length key bytes and its record position.
using LeafVisitor = std::function<void(const std::uint8_t* key, std::uint32_t record_position)>;

inline constexpr int kMaxTreeLevels = 10;  // 9 branch levels and the leaves
inline constexpr std::size_t kMaxStoredFindings = 64;
inline constexpr int kFillBuckets = 10;

// Where the nodes of a tree may lie in its file.
struct TreeLayout {
  std::uint16_t node_size = 0;   // bytes per node: the host header's node_size
  std::uint32_t first_node = 0;  // lowest position at which a node may begin
  std::uint64_t file_end = 0;    // one past the last byte that a node may occupy
  std::uint32_t node_stride = 0; // file bytes one node takes (its record mark included)
  bool aligned = false;          // nodes begin at multiples of node_size (index files)
};

// The layout of the nodes in a file with host header `host` and `file_size` bytes: an index file
// keeps its nodes on node_size boundaries behind the header area up to its logical_end; a
// variable-length data file keeps its free-space index nodes in areas behind 6-byte record marks.
TreeLayout tree_layout(const FileHeader& host, std::uint64_t file_size);

enum class TreeFault : std::uint8_t {
  kHeader,            // the member header cannot describe a tree (key, type, geometry)
  kNodePosition,      // a link to a position outside the file or off a node boundary
  kReadFailed,        // the reader could not deliver a node (or the file could not be read)
  kCycle,             // a level's links return to a node, or name more nodes than the file holds
  kTooDeep,           // a tenth branch level
  kNodeMember,        // node_member is not the member's number
  kLeafFlag,          // leaf_flag neither 0 nor 1
  kDepth,             // leaves and branch nodes on one level: leaves not all at one depth
  kKeyCount,          // key_count negative, above max_keys, or 0 in a branch node
  kBytesUsed,         // bytes_used beyond the byte limit or not where the entries end
  kEntryCounts,       // lead and pad counts beyond the key, or a lead count in a first entry
  kKeyOrder,          // keys not strictly ascending within or across nodes
  kHighKey,           // a leaf's high key not its last key, or not below the next node's keys
  kRightmostHighKey,  // the rightmost node of a level without the all-0xFF high key
  kBranchKey,         // a branch entry's key is not its child's high key
  kChildLink,         // a branch entry's child is not the next node of the level below
  kRightLink,         // a right link out of the root
  kLeftLink,          // a leaf's left link not its left neighbour (or a branch's not 0)
  kActiveCount,       // active_count is not the number of leaf entries
};

struct TreeFinding {
  TreeFault fault;
  std::uint32_t node;   // position of the node concerned; 0 when none
  std::int16_t entry;   // entry index from 1; 0 when none
  std::string message;  // one line of text, without a newline
};

struct TreeStats {
  int levels = 0;                              // levels walked, leaves included
  std::uint32_t nodes = 0;                     // nodes walked
  std::uint32_t level_nodes[kMaxTreeLevels] = {};  // per level, root first
  std::uint64_t entries = 0;                   // leaf entries
  std::uint32_t leaf_nodes = 0;
  // Leaf fill: bytes_used / leaf_byte_limit of each leaf.
  double leaf_fill_min = 0;
  double leaf_fill_max = 0;
  double leaf_fill_avg = 0;
  // Leaves by fill: bucket i holds fills from i/10 up to (i+1)/10 (a full leaf in the last).
  std::uint32_t leaf_fill_histogram[kFillBuckets] = {};
};

struct TreeWalk {
  std::vector<TreeFinding> findings;  // the first kMaxStoredFindings findings
  std::uint32_t finding_count = 0;    // all findings, stored or not
  // True when every node of the tree was reached, read and decoded; a walk that stopped at a
  // node it could not trust is incomplete (and has findings saying why).
  bool complete = false;
  TreeStats stats;

  bool sound() const { return finding_count == 0; }
  bool has(TreeFault fault) const;
  // The findings, one per line, each ending in a newline; "" when sound.
  std::string report() const;
};

// Walks the tree of the member whose header is `member` (a copy of its 64 bytes), reading nodes
// with `read` inside `layout`. Calls `visit` for every leaf entry in key order (also when the
// walk finds faults, for the entries it could decode). compare_keys needs `e`; nothing of the
// engine's pool or file blocks is touched.
TreeWalk walk_tree(Engine& e, const FileHeader& member, const TreeLayout& layout,
                   const NodeReader& read, const LeafVisitor& visit = {});

// Walks member `member_number` (0 = the host index, or the free-space index of a variable-length
// data file) of a whole file held in memory, e.g. a FakePlatform's files map entry.
TreeWalk walk_file_image(Engine& e, std::span<const std::uint8_t> file,
                         std::int16_t member_number, const LeafVisitor& visit = {});
// The same for a file read by name through the platform, opened for reading only.
TreeWalk walk_file(Engine& e, Platform& os, const char* name, std::int16_t member_number,
                   const LeafVisitor& visit = {});

}  // namespace qv
