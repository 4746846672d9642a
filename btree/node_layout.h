// btree/node_layout.h: the entries of an index node and the operations that read and store them
// inside a NodeBuffer. The 14-byte node header is btree/node_buffer.h; this file owns the body.
//
// Body: entries packed from offset 0 in ascending key order, bytes_used bytes in all. A leaf's
// high key lies uncompressed, key_length bytes, in the high-key slot at offset leaf_byte_limit.
//
// Entry formats (entry_format), chosen by node kind and the index's duplicate_flag:
//   1  leaf or branch, no duplicates   4-byte pointer (little-endian), then the key part
//   3  branch, duplicates allowed      4-byte pointer (little-endian), then the key part
//   0  leaf, duplicates allowed        the key part only (the record position ends the key)
// A leaf's pointer is the record position; a branch entry's is its child, whose high key is the
// entry's key.
//
// Key part, with b the compressible length (key_length - 4 for formats 0 and 3, else key_length):
//   SIZE          ITEM      PRESENT WHEN
//   1             L         compression bit 4: the first L bytes equal the previous entry's
//   1             T         compression bit 8: the last T compressible bytes are spaces (0x20)
//   b - L - T     middle    always: key bytes L to b - T - 1
//   4             suffix    formats 0 and 3: the last 4 key bytes, never compressed
// Every entry has L + T <= b, and a node's first entry has L = 0. Without compression the key
// part is the whole key and all entries of a node have one length.
//
// None of these operations changes key_count or marks the buffer dirty; callers do both with
// mark_dirty (btree/node_pool.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "btree/node_buffer.h"
#include "btree/tree_cursor.h"
#include "files/engine.h"
#include "files/small_copy.h"

namespace qv {

inline constexpr std::uint8_t kSpace = 0x20;
// Every byte of the high key of the rightmost node of a level.
inline constexpr std::uint8_t kHighKeyByte = 0xFF;

// Stored key length l: key_length plus one for each compression bit (4 and 8) that is set.
inline int stored_key_length(const NodeBuffer& b) {
  return b.key_length + ((b.compression & kLeadingCountBit) != 0 ? 1 : 0) +
         ((b.compression & kTrailingPadBit) != 0 ? 1 : 0);
}
// Bytes of pointer in front of each entry: 4 for formats 1 and 3, 0 for format 0.
inline int pointer_bytes(const NodeBuffer& b) { return (b.entry_format & 1) != 0 ? 4 : 0; }
// The record-position suffix that ends every key of formats 0 and 3.
inline int suffix_bytes(const NodeBuffer& b) { return b.entry_format == 1 ? 0 : 4; }
// The compressible length b of the buffer's format.
inline int compressible_length(const NodeBuffer& b) { return b.key_length - suffix_bytes(b); }

// The node's cursor as a value (NodeBuffer::cursor_*): a search moves a copy of its own and
// writes it back once.
struct EntryCursor {
  std::int16_t index = 0;
  std::int16_t offset = 0;
  std::int16_t length = 0;
  std::int16_t pad = 0;
};
inline EntryCursor cursor_of(const NodeBuffer& b) {
  return EntryCursor{b.cursor_index, b.cursor_offset, b.cursor_length, b.cursor_pad};
}
inline void set_cursor(NodeBuffer& b, const EntryCursor& c) {
  b.cursor_index = c.index;
  b.cursor_offset = c.offset;
  b.cursor_length = c.length;
  b.cursor_pad = c.pad;
}

// Sets n bytes, 0 <= n <= 32, to spaces, in the same way.
inline void spaces_few(std::uint8_t* to, int n) {
  static constexpr std::uint8_t kSpaces[32] = {
      kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace,
      kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace,
      kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kSpace};
  copy_few(to, kSpaces, n);
}

// The counts in front of a compressed entry's key part, the entry starting at p: its leading
// count L and its pad count T where the node has them (else 0), and the bytes of pointer and
// counts in front of its middle bytes. The pad count goes to c.pad only when the node has the
// pad bit.
struct EntryCounts {
  int lead = 0;
  int pad = 0;
  int length = 0;
};
inline EntryCounts read_counts(const NodeBuffer& b, EntryCursor& c, const std::uint8_t* p) {
  EntryCounts counted;
  counted.length = pointer_bytes(b);
  if ((b.compression & kLeadingCountBit) != 0) counted.lead = p[counted.length++];
  if ((b.compression & kTrailingPadBit) != 0) {
    counted.pad = p[counted.length++];
    c.pad = static_cast<std::int16_t>(counted.pad);
  }
  return counted;
}

// One step of the in-order decoding of a compressed node: moves `c` to the entry behind its
// entry and decodes that entry into `expanded` (pointer, then key), which holds c's entry, so that
// the leading bytes the entry shares with it stay. The pad count goes to c.pad only when the node
// has the pad bit. Returns false when the entry's stored counts exceed the compressible length or
// the entry would end beyond body offset `limit`; c and `expanded` are then partly moved.
inline bool decode_next_entry(const NodeBuffer& b, EntryCursor& c, std::uint8_t* expanded,
                              int limit) {
  const int g = (b.entry_format & 1) != 0 ? 4 : 0;
  const int suffix = b.entry_format == 1 ? 0 : 4;
  const int bl = b.key_length - suffix;
  const bool lead_bit = (b.compression & kLeadingCountBit) != 0;
  const bool pad_bit = (b.compression & kTrailingPadBit) != 0;
  c.index = static_cast<std::int16_t>(c.index + 1);
  c.offset = static_cast<std::int16_t>(c.offset + c.length);
  const int counts = g + (lead_bit ? 1 : 0) + (pad_bit ? 1 : 0);
  if (c.offset + counts > limit) return false;
  const std::uint8_t* p = b.body + c.offset;
  std::uint8_t* const key = expanded + g;
  const EntryCounts counted = read_counts(b, c, p);
  int length = counted.length;
  const int lead = counted.lead;
  const int pad = counted.pad;
  if (lead + pad > bl) return false;
  const int middle = bl - lead - pad;
  if (c.offset + length + middle + suffix > limit) return false;
  if (g != 0) std::memcpy(expanded, p, 4);
  copy_few(key + lead, p + length, middle);
  length += middle;
  spaces_few(key + bl - pad, pad);
  if (suffix != 0) {
    std::memcpy(key + bl, p + length, 4);
    length += 4;
  }
  c.length = static_cast<std::int16_t>(length);
  return true;
}

// expand_entry on a cursor of the caller's: decodes entry n of `b` into `expanded`, which holds
// the entry `c` is on, and moves `c` to entry n; `b` itself is not changed. Fatal as
// expand_entry.
std::uint8_t* expand_entry_with(Engine& e, const NodeBuffer& b, EntryCursor& c,
                                std::uint8_t* expanded, std::int16_t n);

// Address of entry n's key (in the body, or in expanded_entry when the node is compressed);
// entry n becomes current. REQUIRES: 1 <= n; for an uncompressed node n <= key_count + 1.
std::uint8_t* entry_key(Engine& e, NodeBuffer& b, std::int16_t n);
// Decodes entry n of a compressed node into expanded_entry, forwards from the cursor when entry
// n lies behind it, else from the first entry; returns the key's address inside expanded_entry.
// An n outside 1 to key_count + 1 is fatal kFatalEntryOutsideNode (232); stored counts beyond b
// are fatal kFatalCountsExceedKey (233).
std::uint8_t* expand_entry(Engine& e, NodeBuffer& b, std::int16_t n);
// Address of a leaf's high-key slot.
std::uint8_t* high_key_slot(NodeBuffer& b);
// The 4-byte pointer in front of entry n's key; entry n becomes current. Fatal
// kFatalChildOfFormat0Leaf (209) for format 0.
std::uint32_t child_pointer(Engine& e, NodeBuffer& b, std::int16_t n);
// The record or child position that goes with entry n (format 0: the key's big-endian suffix).
std::uint32_t entry_pointer(Engine& e, NodeBuffer& b, std::int16_t n);
// Stores one entry at the cursor, at the place a search found: compare 0 appends it after the
// current entry; negative inserts it before the current entry, re-compressing that successor,
// and leaves the cursor on the successor. prior_compare and prior_pad describe the predecessor.
// compare > 0 or prior_compare < 0 is fatal kFatalStoreNotPlaced (235); a successor that would
// lose more bytes than the new entry takes is fatal kFatalSuccessorShrink (236). bytes_used grows
// by the net bytes stored.
void store_entry(Engine& e, NodeBuffer& b, const NodePlace& at, const std::uint8_t* key,
                 std::uint32_t pointer);
// Move the body bytes from `start` up to bytes_used by `gap` towards the end / the start.
// Neither changes bytes_used.
void shift_tail_right(std::int16_t gap, NodeBuffer& b, std::int16_t start);
void shift_tail_left(std::int16_t gap, NodeBuffer& b, std::int16_t start);

}  // namespace qv
