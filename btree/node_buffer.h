// btree/node_buffer.h: the NodeBuffer record of the node pool and the 14-byte node header.
// The pool itself (get_node, write-back, stamps) is btree/node_pool.h; the entry layout of the
// node body is btree/node_layout.h.
//
// Node header, at the start of every node (little-endian):
// OFFSET SIZE FIELD        MEANING
//   0     4   right_link   position of the right neighbour on the same level; 0 = rightmost
//   4     4   left_link    position of the left neighbour; kept for leaves only (0 in branches)
//   8     2   key_count    signed: number of entries
//  10     2   bytes_used   body bytes occupied by the entries, packed from body offset 0
//  12     1   leaf_flag    1 = leaf, 0 = branch node
//  13     1   node_member  member_number of the index member that owns the node (0 = host)
#pragma once

#include <cstdint>

#include "files/coding.h"
#include "files/file_header.h"

namespace qv {

// Bytes behind each node image that take an entry pushed past the body before a split. The
// longest entry is 38 bytes (pointer, both count bytes, a 32-byte key). The start-up limit on the
// image block counts 36 spare bytes per image, which decides the buffer counts and node sizes a
// parameter file may ask for (see start_engine).
inline constexpr int kNodeSpareBytes = 38;
inline constexpr int kNodeSpareBytesForLimit = 36;

struct NodeHeader {
  std::uint32_t right_link = 0;
  std::uint32_t left_link = 0;
  std::int16_t key_count = 0;
  std::uint16_t bytes_used = 0;
  std::uint8_t leaf_flag = 0;
  std::uint8_t node_member = 0;
};

inline NodeHeader decode_node_header(const std::uint8_t* p) {
  NodeHeader h;
  h.right_link = load_u32_le(p);
  h.left_link = load_u32_le(p + 4);
  h.key_count = load_i16_le(p + 8);
  h.bytes_used = load_u16_le(p + 10);
  h.leaf_flag = p[12];
  h.node_member = p[13];
  return h;
}

inline void encode_node_header(const NodeHeader& h, std::uint8_t* p) {
  store_u32_le(p, h.right_link);
  store_u32_le(p + 4, h.left_link);
  store_i16_le(p + 8, h.key_count);
  store_u16_le(p + 10, h.bytes_used);
  p[12] = h.leaf_flag;
  p[13] = h.node_member;
}

// A buffer's dirty mark.
inline constexpr char kNodeClean = 'n';  // the node in the file agrees with the buffer
inline constexpr char kNodeDirty = 'y';  // changed, must be written back

struct NodeBuffer {
  std::uint32_t node_position;  // byte position in the file of the node held
  std::int16_t node_file;       // file_number of the owning member; -1 = free
  std::uint16_t use_stamp;      // last use; 0 = never used since start-up
  std::int16_t key_length;      // copies of the member's header, taken at read or creation
  std::int16_t max_keys;
  std::uint16_t byte_limit;
  std::int16_t compression;         // key_type & kCompressionBits
  std::int16_t cursor_offset;       // body offset of the current entry
  std::int16_t cursor_length;       // stored length of the current entry
  char dirty;                       // 'n' agrees with the file, 'y' must be written back
  std::uint8_t* body;               // image + 14
  std::uint8_t* image;              // node_size bytes of node, then the spare area
  std::uint8_t entry_format;        // 0, 1 or 3 (btree/node_layout.h)
  std::int16_t cursor_index;        // current entry from 1; 0 = none
  std::int16_t cursor_pad;          // trailing-pad count of the current entry
  std::uint8_t expanded_entry[36];  // current entry decoded: pointer (formats 1, 3), then key
  NodeHeader header;  // the node's header; the image's first 14 bytes only after a read
};

}  // namespace qv
