// btree/node_search.h: where a key belongs, inside one node, along a level and from the root down.
// Each node search leaves in Engine::search (SearchState) the comparison results that store_entry
// needs to compress a new entry against its neighbours, and puts the node's cursor on the entry
// where it stopped. Keys are compared with compare_keys under the owning member's key type.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

inline constexpr std::int16_t kBeyondHighKey = -1;  // the key belongs to a right neighbour
inline constexpr std::int16_t kAfterLast = -2;      // no entry is >= the key (or the node is empty)
inline constexpr int kMaxBranchLevels = 9;          // a tenth branch level is fatal 240

// Searches the node for `key`. Returns the index (from 1) of the first entry not smaller than the
// key, kBeyondHighKey or kAfterLast; search_index, search_compare, prior_compare and prior_pad
// describe the position found.
std::int16_t search_node(Engine& e, NodeBuffer& b, const std::uint8_t* key);
// Follows right links from `b` while the key lies beyond a node's high key. Returns the buffer of
// the node where it belongs, or nullptr when `b` is nullptr or a node cannot be had (engine_error).
[[nodiscard]] NodeBuffer* walk_right(Engine& e, const std::uint8_t* key, FileControlBlock& member,
                                     NodeBuffer* b);
// Descends from the member's root to the leaf where `key` belongs, recording each branch node it
// descends from in descent_path[1..path_depth]. Returns the leaf's buffer, or nullptr with the
// cause in engine_error. Fatal 218 (an empty branch node), 219 (a zero link on the way), 240 (a
// tenth branch level). REQUIRES: the member's root_node is not 0.
[[nodiscard]] NodeBuffer* find_leaf(Engine& e, const std::uint8_t* key, FileControlBlock& member);

}  // namespace qv
