// btree/tree_cursor.h: where a key belongs, as a search finds it: the place inside one node
// (NodePlace), and in a tree the leaf with that place and the branch nodes descended from
// (TreeCursor). find_leaf returns a cursor; store_entry and insert_entry take what it found, so
// nothing of a search travels to an insertion except through these values.
#pragma once

#include <cstdint>

#include "btree/node_buffer.h"
#include "files/error_codes.h"

namespace qv {

inline constexpr int kMaxBranchLevels = 9;  // a tenth branch level is fatal kFatalTooDeep (240)

// The place of a key in one node. The node's own cursor (NodeBuffer::cursor_*) is on the entry
// where the search stopped.
struct NodePlace {
  // The entry found, from 1: the first entry not smaller than the key; 0 when the key lies beyond
  // the node's high key or the node is empty; key_count + 1 after the last entry.
  std::int16_t slot = 0;
  // The key compared with entry `slot` (0: equal; the sign of compare_keys, whose magnitude is one
  // more than the count of equal leading bytes under the forward rule). store_entry appends the
  // key after the current entry when it is 0 and inserts it before the current entry when it is
  // negative.
  std::int16_t compare = 0;
  // The key compared with the entry before `slot`, and that entry's trailing-pad count: what a
  // compressed new entry may share with its predecessor.
  std::int16_t prior_compare = 0;
  std::int16_t prior_pad = 0;
};

// The place of a key in a tree: the leaf, the place in it and the descent path.
struct TreeCursor {
  NodeBuffer* leaf = nullptr;  // nullptr: the descent failed, for the reason in `status`
  Status status = kOk;         // the code of the node that could not be had
  NodePlace place;
  // path[1..depth]: each branch node the descent left by a child pointer, root first; path[0]
  // stays 0, the parent of the root.
  std::int16_t depth = 0;
  std::uint32_t path[kMaxBranchLevels + 1] = {};
};

// What one descent leaves for the next descent of the same load (find_leaf). For each branch
// level d it passed: the node, the child it descended to and that child's high key (the key of
// the entry it descended by). In a tree built by ADDKEY, whose nodes hold ascending keys, a key
// not below the last one and not above those high keys from level 1 down to d takes the same
// path as far as level d, so its descent can start at the child recorded there. A split or a new
// root (each allocates a node, so the host's logical_end moves), another root or another member
// make the finger unusable; it is then recorded anew by the next full descent.
struct DescentFinger {
  std::int16_t file = -1;         // file_number of the member; -1: nothing recorded
  std::uint32_t root = 0;         // the member's root_node when recorded
  std::uint32_t logical_end = 0;  // the host's logical_end when recorded
  std::int16_t depth = 0;         // branch levels recorded, as TreeCursor::depth
  std::uint32_t path[kMaxBranchLevels + 1] = {};
  std::uint32_t child[kMaxBranchLevels + 1] = {};
  // The place that the search of path[d] left: a descent started at child[d] carries its
  // prior_pad, which the searches below overwrite whenever they pass an entry.
  NodePlace place[kMaxBranchLevels + 1] = {};
  std::uint8_t high_key[kMaxBranchLevels + 1][kMaxKeyLength] = {};
  std::uint8_t last_key[kMaxKeyLength] = {};  // the key of the last descent
};

inline void forget(DescentFinger& finger) { finger.file = -1; }

}  // namespace qv
