// btree/node_search.h: where a key belongs, inside one node, along a level and from the root down.
// A node search fills a NodePlace (btree/tree_cursor.h) with the comparison results that
// store_entry needs to compress a new entry against its neighbours, and puts the node's cursor on
// the entry where it stopped. Keys are compared by the owning member's key rule.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "btree/tree_cursor.h"
#include "keys/key_rule.h"

namespace qv {

inline constexpr std::int16_t kBeyondHighKey = -1;  // the key belongs to a right neighbour
inline constexpr std::int16_t kAfterLast = -2;      // no entry is >= the key (or the node is empty)

// Searches the node for `key` under `rule`. Returns the index (from 1) of the first entry not
// smaller than the key, kBeyondHighKey or kAfterLast; `at` describes the position found. Of `at`,
// prior_pad is left as it was unless an entry before the key was passed.
std::int16_t search_node(Engine& e, NodeBuffer& b, const KeyRule& rule, const std::uint8_t* key,
                         NodePlace& at);
// Follows right links from `b` while the key lies beyond a node's high key. Returns the buffer of
// the node where it belongs, with `at` its place there, or no buffer with the code of the node
// that could not be had. REQUIRES: b is a buffer.
[[nodiscard]] NodeResult walk_right(NodePool& pool, const std::uint8_t* key,
                                    FileControlBlock& member, NodeBuffer* b, NodePlace& at);
// Descends from the member's root to the leaf where `key` belongs, recording each branch node it
// descends from in path[1..depth]. Returns the cursor; its leaf is nullptr, with the code of the
// node that could not be had in its status, when the descent failed. Fatal kFatalEmptyBranch
// (218, an empty branch node), kFatalZeroLink (219, a zero link on the way), kFatalTooDeep (240,
// a tenth branch level). REQUIRES: the member's root_node is not 0.
// With a finger, the descent starts at the deepest node of the finger's path whose key range
// covers the key (at the root when none does) and records its own path in the finger; it reaches
// the same leaf with the same place and path as the descent from the root, but for the place's
// prior_pad when its prior_compare is not positive: that pad is then carried over from a search
// above the leaf, and nothing reads it. The finger is forgotten when the descent fails.
[[nodiscard]] TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key,
                                   FileControlBlock& member, DescentFinger* finger = nullptr);

// The search and the descent as they were before the faster forms above, kept as their
// reference: the sanitizer build runs them beside search_node and the finger descent and stops
// the program at the first difference; the tests compare against them.
namespace reference {
// The scan of search_node: compare_keys_or_stop per entry, compressed entries decoded one by one.
std::int16_t search_node(Engine& e, NodeBuffer& b, const KeyRule& rule, const std::uint8_t* key,
                         NodePlace& at);
// find_leaf from the root through reference::search_node and get_node.
[[nodiscard]] TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key,
                                   FileControlBlock& member);
// The descent from the root through reference::search_node on copies of the buffers that hold
// the member's nodes: no buffer, no stamp and no cursor of the pool changes, and no node is read.
// kAllHeld: `cursor` holds the place and the path as find_leaf finds them (its leaf field stays
// nullptr) and `leaf` is the copy of the leaf's buffer as that search leaves it. kBranchesHeld:
// the branch levels were held, `branch_levels` of them as the caller knows the tree, but not all
// the leaves the descent needs: `cursor` holds the path, and leaf.node_position is where the
// descent reaches the leaf level. kNotHeld: a branch node on the way is not held. Fatal as
// find_leaf.
enum class HeldDescent { kNotHeld, kBranchesHeld, kAllHeld };
HeldDescent find_leaf_in_held_nodes(NodePool& pool, const std::uint8_t* key,
                                    FileControlBlock& member, std::int16_t branch_levels,
                                    TreeCursor& cursor, NodeBuffer& leaf);
}  // namespace reference

}  // namespace qv
