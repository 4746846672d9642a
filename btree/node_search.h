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
[[nodiscard]] TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key,
                                   FileControlBlock& member);

// The search and the descent as they were before the faster forms above, kept as their
// reference: the sanitizer build runs the search beside search_node and stops the program at the
// first difference; the tests compare against them.
namespace reference {
// The scan of search_node: compare_keys_or_stop per entry, compressed entries decoded one by one.
std::int16_t search_node(Engine& e, NodeBuffer& b, const KeyRule& rule, const std::uint8_t* key,
                         NodePlace& at);
// find_leaf from the root through reference::search_node and get_node.
[[nodiscard]] TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key,
                                   FileControlBlock& member);
}  // namespace reference

}  // namespace qv
