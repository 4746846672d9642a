// btree/add_key.h: key insertion. ADDKEY stores one key with its record position in an index
// member, splitting nodes that pass their byte limit and carrying separators up the descent path
// to a new root when the root splits. It is the only way keys enter an index.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "btree/tree_cursor.h"
#include "files/engine.h"

namespace qv {

// ADDKEY
// Adds `key` (key_length bytes) with record `position` to index member `file_number`. Hint 1 (keys
// arriving in ascending order) splits full nodes at six sevenths instead of the middle. With
// duplicates allowed the position is written into the last 4 bytes of ADDKEY's own copy of the
// key. Returns 0; DUPLICATE_KEY_ERR (2) or ZERO_POSITION_ERR (28) with nothing changed; or the
// code of the failed step (access_file, check_read_only, mark_updated, transfer, allocate_space,
// write_record_mark). Every status is also left in engine_error.
// A finger, kept by the caller from one call to the next of the same load, lets the descent start
// below the root (find_leaf, btree/node_search.h); the index comes out the same, byte for byte.
[[nodiscard]] Status add_key(NodePool& pool, std::int16_t file_number, const std::uint8_t* key,
                             std::uint32_t position, std::int16_t hint,
                             DescentFinger* finger = nullptr);

// Stores key and pointer at the place in the cursor's leaf that find_leaf found, and splits full
// nodes up the cursor's descent path (which it uses up). Returns 0 or the code of a failed step
// (also in engine_error).
[[nodiscard]] Status insert_entry(NodePool& pool, TreeCursor& cursor, FileControlBlock& member,
                                  const std::uint8_t* key, std::uint32_t pointer,
                                  std::int16_t hint);
// Creates a new root: a leaf holding (key, left) when right is 0, else a branch node of two
// entries, (key, left) and the all-0xFF key with right. Sets the member's root_node.
[[nodiscard]] Status new_root(NodePool& pool, FileControlBlock& member, std::uint32_t left,
                              std::uint32_t right, const std::uint8_t* key);
// Space and a buffer for a new, empty node of the member (dirty, no entries, no links), at the
// end of the file: its node_position is where the node lies. In a variable-length data file the
// node gets a 0xFBFB record mark in front. Returns no buffer, with the code of the failed step,
// on failure. The caller sets leaf_flag, max_keys, byte_limit and entry_format.
[[nodiscard]] NodeResult new_node(NodePool& pool, FileControlBlock& member);
// Writes `position` into the last 4 bytes of `key`, most significant byte first.
void append_position(std::uint8_t* key, const FileControlBlock& member, std::uint32_t position);

}  // namespace qv
