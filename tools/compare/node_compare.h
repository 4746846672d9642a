// tools/compare/node_compare.h: the bytes of an index node that a reader reads, and the first of
// them at which two nodes differ. A reader reads the 14-byte node header, the entries in body
// bytes [0, bytes_used), and in a leaf its high key, kept whole (key_length bytes) in the high-key
// slot at body offset leaf_byte_limit; the other body bytes, the node's tail, mean nothing and
// may differ. The same holds for the nodes of a variable-length data file's free-space index.
//
// A node whose header does not describe entries that a reader could decode inside the body is
// compared whole, byte for byte: a leaf flag other than 0 or 1, an owner without a member header
// or of a geometry other than the engine's, a negative key_count, a bytes_used past the body, or
// key_count entries that do not end exactly at bytes_used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "files/file_header.h"

namespace qv::compare {

// What the member header of one tree tells about its nodes.
struct TreeShape {
  FileHeader header;
  // The geometry is the one the engine computes for this node size and key, and the key length
  // is one that entries can have: only then is the high-key slot where a reader looks for it.
  bool decodable = false;
};
TreeShape tree_shape(const FileHeader& member, std::uint16_t node_size);

struct NodeDifference {
  std::uint32_t offset = 0;  // from the start of the node
  std::string what;          // "header field key_count", "entry bytes at body offset 12", ...
};

// The first byte that differs between the nodes `a` and `b` among those a reader reads, judged
// by node a (a difference in its header is found before anything depends on it). `trees[k]` is
// the shape of member k's tree. REQUIRES: a and b hold node_size bytes each,
// node_size > kNodeHeaderSize.
std::optional<NodeDifference> compare_nodes(const std::uint8_t* a, const std::uint8_t* b,
                                            std::uint16_t node_size,
                                            std::span<const TreeShape> trees);

}  // namespace qv::compare
