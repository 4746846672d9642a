// tools/compare/node_compare.cc: which bytes of a node are read, and where two nodes differ in
// them. The entry lengths come from the node layout's own accessors (btree/node_layout.h) over a
// NodeBuffer given the node's kind by set_node_kind, as the node pool gives it.
#include "tools/compare/node_compare.h"

#include <algorithm>

#include "btree/node_buffer.h"
#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "files/index_create.h"
#include "tools/compare/field_names.h"

namespace qv::compare {

namespace {

// The read bytes of one node: the header, body [0, used) and, for a leaf, the high-key slot.
struct ReadBytes {
  std::string whole_because;  // non-empty: the node is compared whole, and why
  int used = 0;
  int slot = -1;  // body offset of the high-key slot; -1 for a branch node
  // Stays 0 along with slot -1 when there is no high-key slot to compare.
  int slot_length = 0;
};

// The body bytes that key_count entries take, decoded as a reader decodes them, or none when
// they do not fit the body (a count that exceeds the compressible length included).
std::optional<int> entries_extent(const NodeBuffer& b, const std::uint8_t* body, int count,
                                  int body_size) {
  const int g = pointer_bytes(b);
  // Uncompressed entries all have one length, so the extent is a product: 5 entries with a
  // key_length of 10 and 8 pointer bytes take 90 bytes.
  if (b.compression == 0) {
    const long long extent = static_cast<long long>(count) * (b.key_length + g);
    if (extent > body_size) return std::nullopt;
    return static_cast<int>(extent);
  }
  const bool lead_bit = (b.compression & kLeadingCountBit) != 0;
  const bool pad_bit = (b.compression & kTrailingPadBit) != 0;
  const int counts = (lead_bit ? 1 : 0) + (pad_bit ? 1 : 0);
  const int bl = compressible_length(b);
  int offset = 0;
  for (int n = 0; n < count; ++n) {
    // Checked before the count bytes are fetched, so that a bad key_count cannot lead the walk to
    // read past the body.
    if (offset + g + counts > body_size) return std::nullopt;
    const int lead = lead_bit ? body[offset + g] : 0;
    // With both bits set, the lead count comes first and the pad count in the byte after it. With
    // only one set, counts is 1 and that single count is at offset + g, whichever it is.
    const int pad = pad_bit ? body[offset + g + counts - 1] : 0;
    // Counts larger than the compressible length would make the stored key part negative and move
    // the walk backwards.
    if (lead + pad > bl) return std::nullopt;
    // With g 8, both count bytes, bl 20, lead 5, pad 3 and no suffix, an entry takes 8 + 2 + 12 =
    // 22 bytes.
    offset += g + counts + (bl - lead - pad) + suffix_bytes(b);
    if (offset > body_size) return std::nullopt;
  }
  return offset;
}

// Works out the ranges from one node's header and its tree. The checks run in order, as later
// steps rely on earlier ones, and the first that fails sets whole_because; the ranges then do not
// count.
ReadBytes read_bytes_of(const std::uint8_t* node, std::uint16_t node_size,
                        std::span<const TreeShape> trees) {
  ReadBytes r;
  const NodeHeader h = decode_node_header(node);
  const int body_size = node_size - kNodeHeaderSize;
  if (h.leaf_flag > 1) {
    r.whole_because = "leaf_flag " + std::to_string(h.leaf_flag);
    return r;
  }
  // Must come before node_member is used as an index into trees.
  if (h.node_member >= trees.size()) {
    r.whole_because = "node_member " + std::to_string(h.node_member) + " has no member header";
    return r;
  }
  const TreeShape& tree = trees[h.node_member];
  if (!tree.decodable) {
    r.whole_because = "member " + std::to_string(h.node_member) + " has no geometry of the engine";
    return r;
  }
  // A negative count would run no turn of the loop in entries_extent and give an extent of 0, so
  // with bytes_used 0 a compressed node would pass for an empty one.
  if (h.key_count < 0) {
    r.whole_because = "key_count " + std::to_string(h.key_count);
    return r;
  }
  if (h.bytes_used > body_size) {
    r.whole_because = "bytes_used " + std::to_string(h.bytes_used) + " passes the body of " +
                      std::to_string(body_size) + " bytes";
    return r;
  }
  // Only the fields that the layout accessors need are set here; the entry bytes are passed to
  // entries_extent separately.
  NodeBuffer b{};
  b.key_length = tree.header.key_length();
  b.compression = static_cast<std::int16_t>(tree.header.key_type() & kCompressionBits);
  set_node_kind(b, tree.header, h.leaf_flag == 1);
  const std::optional<int> extent =
      entries_extent(b, node + kNodeHeaderSize, h.key_count, body_size);
  if (!extent || *extent != h.bytes_used) {
    r.whole_because = std::to_string(h.key_count) + " entries do not end at bytes_used " +
                      std::to_string(h.bytes_used);
    return r;
  }
  r.used = h.bytes_used;
  if (h.leaf_flag == 1) {
    r.slot = tree.header.leaf_byte_limit();
    r.slot_length = tree.header.key_length();
    if (r.slot + r.slot_length > body_size) {
      r.whole_because = "the high-key slot at " + std::to_string(r.slot) + " passes the body";
    }
  }
  return r;
}

// begin, end and the result are all offsets from a, not from begin, so callers get a node or body
// offset directly.
std::optional<int> first_mismatch(const std::uint8_t* a, const std::uint8_t* b, int begin,
                                  int end) {
  const auto [pa, pb] = std::mismatch(a + begin, a + end, b + begin);
  if (pa == a + end) return std::nullopt;
  return static_cast<int>(pa - a);
}

std::string node_header_byte(int offset) {
  return std::string("header field ") + node_header_field(offset);
}

}  // namespace

TreeShape tree_shape(const FileHeader& member, std::uint16_t node_size) {
  TreeShape t;
  t.header = member;
  const int kl = member.key_length();
  const bool duplicates = member.duplicate_flag() == 1;
  // These returns leave decodable false but keep the member's header; nodes of such a tree are
  // compared whole.
  if (node_size <= kNodeHeaderSize || kl < 1 || kl > kMaxKeyLength || (duplicates && kl < 4)) {
    return t;
  }
  // The geometry is computed into a copy, so that the limits stored in the member's header remain
  // to be compared with it.
  FileHeader engine = member;
  compute_node_geometry(engine, node_size, member.key_length(), member.key_type(),
                        member.duplicate_flag());
  t.decodable = engine.leaf_byte_limit() == member.leaf_byte_limit() &&
                engine.branch_byte_limit() == member.branch_byte_limit() &&
                engine.leaf_max_keys() == member.leaf_max_keys() &&
                engine.branch_max_keys() == member.branch_max_keys();
  return t;
}

std::optional<NodeDifference> compare_nodes(const std::uint8_t* a, const std::uint8_t* b,
                                            std::uint16_t node_size,
                                            std::span<const TreeShape> trees) {
  // Once the headers are equal, the kind, counts and lengths read from node a hold for b too.
  // Should b's compression counts differ, those bytes lie within the entries and are found below.
  if (auto at = first_mismatch(a, b, 0, kNodeHeaderSize)) {
    return NodeDifference{static_cast<std::uint32_t>(*at), node_header_byte(*at)};
  }
  const ReadBytes r = read_bytes_of(a, node_size, trees);
  if (!r.whole_because.empty()) {
    // Here the offsets count from the start of the node, so the text subtracts the header: node
    // offset 40 is body offset 26.
    if (auto at = first_mismatch(a, b, kNodeHeaderSize, node_size)) {
      return NodeDifference{static_cast<std::uint32_t>(*at),
                            "body offset " + std::to_string(*at - kNodeHeaderSize) +
                                " (the node is compared whole: " + r.whole_because + ")"};
    }
    return std::nullopt;
  }
  const std::uint8_t* body_a = a + kNodeHeaderSize;
  const std::uint8_t* body_b = b + kNodeHeaderSize;
  if (auto at = first_mismatch(body_a, body_b, 0, r.used)) {
    return NodeDifference{static_cast<std::uint32_t>(kNodeHeaderSize + *at),
                          "entry bytes at body offset " + std::to_string(*at)};
  }
  // Body bytes between the entries and the slot, and those after the slot, are skipped. With a
  // slot at 200, a mismatch at body offset 203 is slot byte 3 and node offset 217.
  if (r.slot >= 0) {
    if (auto at = first_mismatch(body_a, body_b, r.slot, r.slot + r.slot_length)) {
      return NodeDifference{static_cast<std::uint32_t>(kNodeHeaderSize + *at),
                            "high-key slot byte " + std::to_string(*at - r.slot) +
                                " (body offset " + std::to_string(*at) + ")"};
    }
  }
  return std::nullopt;
}

}  // namespace qv::compare
