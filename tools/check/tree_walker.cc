// tools/check/tree_walker.cc: the read-only tree checker.
// Two node images serve the whole walk: one for the node being checked, one for the entry stream
// over the level above it, which supplies the child pointer and key each node must match. Every
// node is bounds-checked before it is read and validated before its entries are decoded, so the
// node layout's fatal stops are never reached from here.
#include "tools/check/tree_walker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "files/coding.h"
#include "files/index_create.h"
#include "keys/compare.h"

namespace qv {
namespace {

// Length of the mark in front of each node area in a variable-length file. tree_layout adds it
// both to the first node's position and to the distance between nodes.
constexpr int kRecordMarkBytes = 6;

// One node read into memory of its own, decoded through a NodeBuffer that no pool knows.
struct NodeImage {
  // Owns the memory that buffer.image and buffer.body point into. Resizing it would leave those
  // pointers dangling, so prepare sizes it and sets them together, and load then overwrites the
  // bytes in place.
  std::vector<std::uint8_t> bytes;
  NodeBuffer buffer{};
  std::uint32_t position = 0;
};

// Checks one member's tree from the root downwards, one level at a time along the right links,
// while a second reader steps through the entries of the level above in lockstep. Use an instance
// for one run: run moves the result out, and the sums and keys gathered on the way are not reset.
class Walker {
 public:
  // The layout, the reader and the visitor are held by reference and must outlive the walker; the
  // member's header is copied.
  Walker(Engine& e, const FileHeader& member, const TreeLayout& layout, const NodeReader& read,
         const LeafVisitor& visit)
      : e_(e), layout_(layout), read_(read), visit_(visit) {
    block_.header = member;
  }

  TreeWalk run();

 private:
  // What run needs to go one level down. ok means the chain was followed to its end, not that it
  // had no findings; first_child is the pointer in the first entry of the leftmost branch node and
  // stays 0 for a leaf level.
  struct Level {
    bool ok = false;
    bool leaf = false;
    std::uint32_t first_child = 0;
  };
  // The entries of a branch level in key order, along its right links.
  struct EntryStream {
    NodeImage image;
    // Number of the entry delivered last, counting from 1; 0 means that none of this node has been
    // delivered yet.
    std::int16_t index = 0;
    std::uint32_t nodes_left = 0;  // the level's node count, as its own walk found it
    bool active = false;
  };

  const FileHeader& header() const { return block_.header; }
  int key_length() const { return header().key_length(); }
  std::int16_t compare(const std::uint8_t* a, const std::uint8_t* b) {
    return compare_keys(key_rule_of(block_.header), a, b);
  }
  // The attribute lets the compiler check the arguments against the format. Its positions count
  // the implicit object as 1, which makes the format 5 and the first value 6.
  void add(TreeFault fault, std::uint32_t node, int entry, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  bool check_header();
  std::uint64_t node_capacity() const;
  void prepare(NodeImage& image);
  bool load(NodeImage& image, std::uint32_t position, bool report);
  bool validate_entries(NodeImage& image, bool report);
  bool load_branch(NodeImage& image, std::uint32_t position);
  Level walk_level(int level, std::uint32_t first, std::uint32_t parent_first,
                   std::uint32_t parent_nodes);
  bool stream_start(EntryStream& s, std::uint32_t first, std::uint32_t nodes);
  bool stream_next(EntryStream& s, const std::uint8_t*& key, std::uint32_t& child);
  void count_leaf(const NodeBuffer& b);

  Engine& e_;
  FileControlBlock block_{};  // the member's header, for compare_keys
  const TreeLayout& layout_;
  const NodeReader& read_;
  const LeafVisitor& visit_;
  TreeWalk result_;
  // Sum of the leaf fills; run divides it by the number of leaves for the average.
  double fill_sum_ = 0;
  NodeImage node_;
  EntryStream parents_;
  // Keys are copied into these three arrays because one image is reused for node after node: the
  // left neighbour's high key must outlive the loading of the next node.
  std::uint8_t previous_key_[kMaxKeyLength] = {};
  std::uint8_t high_key_[kMaxKeyLength] = {};
  std::uint8_t left_high_key_[kMaxKeyLength] = {};
};

void Walker::add(TreeFault fault, std::uint32_t node, int entry, const char* format, ...) {
  // Counting comes before the storage limit, so finding_count stays exact when the text is
  // dropped. Callers compare it with the number stored to learn whether faults were left out.
  ++result_.finding_count;
  if (result_.findings.size() >= kMaxStoredFindings) return;
  char text[256];
  va_list args;
  va_start(args, format);
  // The length is bounded by the array, so a longer message is cut short instead of overrunning
  // it.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  result_.findings.push_back(TreeFinding{fault, node, static_cast<std::int16_t>(entry), text});
}

// Must succeed before any node is touched: the key length sizes the copies into fixed arrays, the
// stride is a divisor in node_capacity, and the limits steer decoding. A false return ends the
// walk with one finding.
bool Walker::check_header() {
  const FileHeader& h = header();
  const int kl = h.key_length();
  const bool duplicates = h.duplicate_flag() == 1;
  // With duplicates allowed, a key includes a four-byte record position, so a shorter key length
  // could not hold it.
  if (kl < 1 || kl > kMaxKeyLength || (duplicates && kl < 4)) {
    add(TreeFault::kHeader, 0, 0, "key length %d cannot describe keys%s", kl,
        duplicates ? " with a record position" : "");
    return false;
  }
  if (compare_rule(h.key_type()) == CompareRule::kNone) {
    add(TreeFault::kHeader, 0, 0, "key type %u has no comparison rule", h.key_type());
    return false;
  }
  // A stride below the node size would make neighbouring nodes overlap. Together the two tests
  // also rule out a stride of 0.
  if (layout_.node_size <= kNodeHeaderSize || layout_.node_stride < layout_.node_size) {
    add(TreeFault::kHeader, 0, 0, "node size %u cannot hold a node", layout_.node_size);
    return false;
  }
  // Only the geometry the engine computes places the high-key slot inside the body and keeps
  // the limits within it; anything else cannot be decoded safely.
  FileHeader expected = h;
  // The limits are computed afresh on a copy of the header and then compared with the stored ones,
  // so that the member's own values remain available for the message.
  compute_node_geometry(expected, layout_.node_size, h.key_length(), h.key_type(),
                        h.duplicate_flag());
  if (expected.branch_max_keys() < 3 || expected.leaf_byte_limit() != h.leaf_byte_limit() ||
      expected.branch_byte_limit() != h.branch_byte_limit() ||
      expected.leaf_max_keys() != h.leaf_max_keys() ||
      expected.branch_max_keys() != h.branch_max_keys()) {
    add(TreeFault::kHeader, 0, 0,
        "node geometry (leaf %u bytes %d keys, branch %u bytes %d keys) is not that of %u-byte "
        "nodes",
        h.leaf_byte_limit(), h.leaf_max_keys(), h.branch_byte_limit(), h.branch_max_keys(),
        layout_.node_size);
    return false;
  }
  return true;
}

// The most nodes the file's node area can hold: no level can have more.
std::uint64_t Walker::node_capacity() const {
  // Tested first because the unsigned subtraction below would wrap.
  if (layout_.file_end <= layout_.first_node) return 0;
  // The added 1 covers a last node with no full stride behind it. With 512-byte nodes behind
  // 6-byte marks, a single node from 518 to 1030 gives 512 / 518 = 0, plus 1.
  return (layout_.file_end - layout_.first_node) / layout_.node_stride + 1;
}

// Sets up what stays the same for all nodes read into this image: zeroed memory with spare bytes
// behind the node, the two pointers, the key length and the compression bits. load fills in the
// rest and needs this done first.
void Walker::prepare(NodeImage& image) {
  image.bytes.assign(static_cast<std::size_t>(layout_.node_size) + kNodeSpareBytes, 0);
  image.buffer = NodeBuffer{};
  image.buffer.image = image.bytes.data();
  image.buffer.body = image.bytes.data() + kNodeHeaderSize;
  image.buffer.node_file = -1;
  image.buffer.key_length = header().key_length();
  image.buffer.compression = static_cast<std::int16_t>(header().key_type() & kCompressionBits);
}

// Brings one node in and accepts it step by step: position, read, header, leaf flag, then entries.
// With report false the same tests apply silently; the entry stream uses that for nodes whose
// faults were recorded when their own level was walked.
bool Walker::load(NodeImage& image, std::uint32_t position, bool report) {
  // Computed in 64 bits, since a damaged link near the top of the 32-bit range would otherwise
  // wrap round and appear to lie inside the file.
  const std::uint64_t end = static_cast<std::uint64_t>(position) + layout_.node_size;
  if (position < layout_.first_node || end > layout_.file_end ||
      (layout_.aligned && position % layout_.node_size != 0)) {
    if (report) {
      add(TreeFault::kNodePosition, position, 0,
          "node %u lies outside the node area (%u to %llu)%s", position, layout_.first_node,
          static_cast<unsigned long long>(layout_.file_end),
          layout_.aligned && position % layout_.node_size != 0 ? " or off a node boundary" : "");
    }
    return false;
  }
  if (!read_(position, image.bytes.data())) {
    if (report) add(TreeFault::kReadFailed, position, 0, "node %u cannot be read", position);
    return false;
  }
  NodeBuffer& b = image.buffer;
  image.position = position;
  b.node_position = position;
  b.header = decode_node_header(image.bytes.data());
  // The image is reused, so these fields may still describe a place in the node that was here
  // before.
  b.cursor_index = 0;
  b.cursor_offset = 0;
  b.cursor_length = 0;
  b.cursor_pad = 0;
  // The flag selects the entry format, so with any other value there is no way to tell how the
  // body is laid out, and the node is given up.
  if (b.header.leaf_flag > 1) {
    if (report) {
      add(TreeFault::kLeafFlag, position, 0, "node %u has leaf flag %u", position,
          b.header.leaf_flag);
    }
    return false;
  }
  // Has to precede validate_entries, which relies on the pointer size and the limits that go with
  // the node's kind.
  set_node_kind(b, header(), b.header.leaf_flag == 1);
  // A foreign member number is recorded, but the walk goes on: the entries can still be checked by
  // the rules of this member.
  if (report && b.header.node_member != header().member_number()) {
    add(TreeFault::kNodeMember, position, 0, "node %u belongs to member %u, not %d", position,
        b.header.node_member, header().member_number());
  }
  return validate_entries(image, report);
}

// Checks that the entries the header announces can be decoded inside the body, before any of
// them is: counts, lengths and the lead and pad counts of compressed entries.
bool Walker::validate_entries(NodeImage& image, bool report) {
  NodeBuffer& b = image.buffer;
  const std::uint32_t position = image.position;
  const int count = b.header.key_count;
  const int used = b.header.bytes_used;
  const int body = layout_.node_size - kNodeHeaderSize;
  if (count < 0) {
    if (report) add(TreeFault::kKeyCount, position, 0, "node %u has key count %d", position, count);
    return false;
  }
  if (used > body) {
    if (report) {
      add(TreeFault::kBytesUsed, position, 0, "node %u uses %d bytes of a %d-byte body", position,
          used, body);
    }
    return false;
  }
  // Between the limit and the end of the body lies room that decoding may still touch, so this is
  // a finding and not a reason to stop.
  if (report && used > b.byte_limit) {
    add(TreeFault::kBytesUsed, position, 0, "node %u uses %d bytes, beyond its limit of %u",
        position, used, b.byte_limit);
  }
  // Bytes taken by the pointer that stands in front of the key in an entry.
  const int g = pointer_bytes(b);
  if (b.compression == 0) {
    // Fixed-length entries: the count is bounded by max_keys, and the entries end at bytes_used.
    const int length = b.key_length + g;
    if (report && count > b.max_keys) {
      add(TreeFault::kKeyCount, position, 0, "node %u holds %d keys, more than %d", position, count,
          b.max_keys);
    }
    // With 10-byte keys and 4-byte pointers, a 498-byte body takes 35 entries (490 bytes); a count
    // of 36 would need 504 and is refused. This test applies whether or not findings are being
    // reported.
    if (count * length > body) return false;
    if (report && count * length != used) {
      add(TreeFault::kBytesUsed, position, 0, "node %u: %d entries of %d bytes, but %d bytes used",
          position, count, length, used);
    }
    return true;
  }
  // Compressed entries have no count limit but the body: each one is checked where it lies.
  const int bl = compressible_length(b);
  // Number of count bytes stored between the pointer and the key bytes: 0, 1 or 2, depending on
  // the compression bits.
  const int counts = ((b.compression & kLeadingCountBit) != 0 ? 1 : 0) + ((b.compression & kTrailingPadBit) != 0 ? 1 : 0);
  int offset = 0;
  for (int n = 1; n <= count; ++n) {
    // The count bytes are about to be read, so the pointer and the counts must lie within the
    // bytes used before p is formed.
    if (offset + g + counts > used) {
      if (report) {
        add(TreeFault::kBytesUsed, position, n,
            "node %u: entry %d of %d starts beyond the %d bytes used", position, n, count, used);
      }
      return false;
    }
    const std::uint8_t* p = b.body + offset + g;
    const int lead = (b.compression & kLeadingCountBit) != 0 ? p[0] : 0;
    // The pad count is the last of the count bytes: p[1] behind a lead count, p[0] when it stands
    // alone.
    const int pad = (b.compression & kTrailingPadBit) != 0 ? p[counts - 1] : 0;
    // Together the two counts cannot leave out more bytes than the compressible part has, or the
    // stored length would turn negative. The first entry has no key before it to share leading
    // bytes with, so its lead count must be 0.
    if (lead + pad > bl || (n == 1 && lead != 0)) {
      if (report) {
        add(TreeFault::kEntryCounts, position, n,
            "node %u entry %d: lead count %d and pad count %d with %d compressible bytes%s",
            position, n, lead, pad, bl, n == 1 && lead != 0 ? " in the first entry" : "");
      }
      return false;
    }
    // Only the bytes between lead and pad are stored. With a 4-byte pointer, 2 count bytes, 20
    // compressible bytes, lead 5, pad 3 and no suffix, the entry takes 4 + 2 + 12 = 18 bytes.
    offset += g + counts + (bl - lead - pad) + suffix_bytes(b);
    if (offset > used) {
      if (report) {
        add(TreeFault::kBytesUsed, position, n,
            "node %u: entry %d ends at %d, beyond the %d bytes used", position, n, offset, used);
      }
      return false;
    }
  }
  if (report && offset != used) {
    add(TreeFault::kBytesUsed, position, 0, "node %u: entries end at %d, but %d bytes used",
        position, offset, used);
  }
  return true;
}

// A node of the stream must still read as a branch node: a reader whose bytes changed since the
// level was walked ends the stream instead of asking a leaf for child pointers.
bool Walker::load_branch(NodeImage& image, std::uint32_t position) {
  return load(image, position, false) && image.buffer.header.leaf_flag == 0;
}

// Puts the stream in front of the first entry of a level. The first node is already charged to the
// node budget, hence nodes - 1. A failed start leaves the stream inactive, and stream_next then
// reports that there are no entries.
bool Walker::stream_start(EntryStream& s, std::uint32_t first, std::uint32_t nodes) {
  prepare(s.image);
  s.active = nodes > 0 && load_branch(s.image, first);
  s.index = 0;
  s.nodes_left = nodes > 0 ? nodes - 1 : 0;
  return s.active;
}

// The next entry of the level above; false when the level has no more. The level has been walked
// already, so its chain is known to be finite: nodes_left bounds it all the same.
bool Walker::stream_next(EntryStream& s, const std::uint8_t*& key, std::uint32_t& child) {
  while (s.active) {
    NodeBuffer& b = s.image.buffer;
    // An index below the count means this node has another entry. Otherwise the loop moves to the
    // right neighbour and tries again, which also steps over a node without entries.
    if (s.index < b.header.key_count) {
      s.index = static_cast<std::int16_t>(s.index + 1);
      child = child_pointer(e_, b, s.index);
      key = entry_key(e_, b, s.index);
      return true;
    }
    if (b.header.right_link == 0 || s.nodes_left == 0) break;
    --s.nodes_left;
    s.index = 0;
    // The link is passed by value, which matters because load overwrites the header it comes from.
    s.active = load_branch(s.image, b.header.right_link);
  }
  s.active = false;
  return false;
}

void Walker::count_leaf(const NodeBuffer& b) {
  TreeStats& st = result_.stats;
  const double fill =
      static_cast<double>(b.header.bytes_used) / static_cast<double>(header().leaf_byte_limit());
  // The first leaf sets both extremes, so leaf_nodes must still be 0 here and is raised only
  // afterwards.
  if (st.leaf_nodes == 0 || fill < st.leaf_fill_min) st.leaf_fill_min = fill;
  if (st.leaf_nodes == 0 || fill > st.leaf_fill_max) st.leaf_fill_max = fill;
  ++st.leaf_nodes;
  fill_sum_ += fill;
  int bucket = static_cast<int>(fill * kFillBuckets);
  // A leaf filled exactly to its limit has fill 1.0 and would land at kFillBuckets, one past the
  // end; the clamp puts it in the last bucket, as it does a leaf beyond its limit.
  bucket = std::clamp(bucket, 0, kFillBuckets - 1);
  ++st.leaf_fill_histogram[bucket];
}

// Follows one level from its leftmost node and takes one entry of the level above for each node,
// so that child pointers, high keys and sibling links are checked in a single pass. It returns
// early, with ok false, when a fault makes it impossible to go on; other faults are recorded and
// the walk continues.
Walker::Level Walker::walk_level(int level, std::uint32_t first, std::uint32_t parent_first,
                                 std::uint32_t parent_nodes) {
  Level out;
  // Positions start behind the header area, so 0 can stand for "no level above", which is the case
  // for the root.
  const bool has_parent = parent_first != 0;
  if (has_parent) stream_start(parents_, parent_first, parent_nodes);
  const std::size_t kl = static_cast<std::size_t>(key_length());
  const std::uint64_t capacity = node_capacity();
  bool parent_missing_reported = false;
  bool have_left = false;
  bool kind_known = false;
  std::uint32_t left_position = 0;
  // Brent's cycle detection: constant memory, finds a return to any node of the chain.
  std::uint32_t saved = first;
  std::uint64_t power = 1;
  std::uint64_t lambda = 0;
  std::uint64_t visited = 0;

  std::uint32_t position = first;
  while (position != 0) {
    // A backstop independent of the cycle test: it bounds the work per level even if the reader
    // returns different bytes for the same position.
    if (visited >= capacity) {
      add(TreeFault::kCycle, position, 0,
          "level %d: more nodes than the file can hold (%llu); its right links must loop", level,
          static_cast<unsigned long long>(capacity));
      return out;
    }
    // load has already recorded the reason, so nothing is added here.
    if (!load(node_, position, true)) return out;
    ++visited;
    NodeBuffer& b = node_.buffer;
    const bool leaf = b.header.leaf_flag == 1;
    ++result_.stats.nodes;
    ++result_.stats.level_nodes[level];
    // The leftmost node settles whether this is a leaf level. A node of the other kind would mean
    // leaves at different depths, and the level could neither end the walk nor supply children for
    // the next.
    if (!kind_known) {
      kind_known = true;
      out.leaf = leaf;
    } else if (leaf != out.leaf) {
      add(TreeFault::kDepth, position, 0, "level %d: node %u is a %s among %s", level, position,
          leaf ? "leaf" : "branch node", out.leaf ? "leaves" : "branch nodes");
      return out;
    }
    if (level == 0 && b.header.right_link != 0 && position == first) {
      add(TreeFault::kRightLink, position, 0, "the root %u has a right link to %u", position,
          b.header.right_link);
    }
    // Left links are kept among leaves alone; a branch node must have 0 there. The leftmost leaf
    // expects 0 too, because left_position starts at 0.
    const std::uint32_t expected_left = leaf ? left_position : 0;
    if (b.header.left_link != expected_left) {
      add(TreeFault::kLeftLink, position, 0, "node %u has left link %u, not %u", position,
          b.header.left_link, expected_left);
    }
    const std::int16_t count = b.header.key_count;
    // A branch node needs an entry both for its high key and for the way down. An empty leaf is
    // accepted and handled separately below.
    if (!leaf && count == 0) {
      add(TreeFault::kKeyCount, position, 0, "branch node %u has no entries", position);
      return out;
    }

    const std::uint8_t* parent_key = nullptr;
    if (has_parent) {
      std::uint32_t child = 0;
      if (stream_next(parents_, parent_key, child)) {
        // A mismatch does not stop the walk. The stream has moved on by one entry all the same, so
        // the following nodes are still compared pairwise.
        if (child != position) {
          add(TreeFault::kChildLink, position, 0,
              "level %d: node %u follows on the right links, but the level above points to %u",
              level, position, child);
        }
      } else if (!parent_missing_reported) {
        // Once the entries above run out, the nodes further right would all repeat this finding,
        // so it is recorded for the first of them only.
        parent_missing_reported = true;
        add(TreeFault::kChildLink, position, 0,
            "level %d: node %u and those right of it have no entry in the level above", level,
            position);
      }
    }

    for (std::int16_t n = 1; n <= count; n = static_cast<std::int16_t>(n + 1)) {
      const std::uint8_t* key = entry_key(e_, b, n);
      // The order must also hold across nodes. The left neighbour's high key bounds what that node
      // may hold, so an equal key here is a fault as well.
      if (n == 1 && have_left && compare(key, left_high_key_) <= 0) {
        add(TreeFault::kKeyOrder, position, n,
            "node %u: its first key is not above the high key of its left neighbour %u", position,
            left_position);
      }
      if (n > 1 && compare(key, previous_key_) <= 0) {
        add(TreeFault::kKeyOrder, position, n, "node %u entry %d: key not above the previous key",
            position, n);
      }
      // Copied even after an order fault, so the next key is compared with its direct predecessor.
      // After the loop it holds the node's last key, which the high-key checks below use.
      std::memcpy(previous_key_, key, kl);
      if (leaf) {
        ++result_.stats.entries;
        // The visitor receives entries during the walk, before this leaf's high key and the nodes
        // to its right are checked. A caller must therefore look at the final result before
        // relying on what it collected.
        if (visit_) visit_(key, entry_pointer(e_, b, n));
      } else if (n == 1 && position == first) {
        out.first_child = child_pointer(e_, b, 1);
      }
    }

    // A branch node's high key is its last entry; a leaf's has a slot of its own.
    if (leaf) {
      std::memcpy(high_key_, high_key_slot(b), kl);
      if (count > 0) {
        // In a leaf with a right neighbour the last key and the high key must be equal. In the
        // rightmost leaf the last key may be lower, since the high key there is the all-0xFF upper
        // bound.
        const std::int16_t c = compare(previous_key_, high_key_);
        if (c > 0) {
          add(TreeFault::kHighKey, position, count, "leaf %u: its last key is above its high key",
              position);
        } else if (c != 0 && b.header.right_link != 0) {
          add(TreeFault::kHighKey, position, count, "leaf %u: its high key is not its last key",
              position);
        }
      } else if (have_left && compare(high_key_, left_high_key_) <= 0) {
        add(TreeFault::kHighKey, position, 0,
            "leaf %u: its high key is not above the high key of its left neighbour", position);
      }
      count_leaf(b);
    } else {
      // Empty branch nodes were turned away above, so previous_key_ does hold a key of this node.
      std::memcpy(high_key_, previous_key_, kl);
    }
    if (b.header.right_link == 0 &&
        !std::all_of(high_key_, high_key_ + kl, [](std::uint8_t x) { return x == kHighKeyByte; })) {
      add(TreeFault::kRightmostHighKey, position, 0,
          "level %d: the rightmost node %u has a high key other than all 0xFF", level, position);
    }
    // parent_key stays null for the root and for nodes without an entry above; those have nothing
    // to compare with.
    if (parent_key != nullptr && compare(parent_key, high_key_) != 0) {
      add(TreeFault::kBranchKey, position, 0,
          "level %d: the entry pointing to node %u is not its high key", level, position);
    }

    // From here on this node is the left neighbour. The key has to be saved before the next load
    // replaces the image.
    std::memcpy(left_high_key_, high_key_, kl);
    have_left = true;
    left_position = position;
    const std::uint32_t next = b.header.right_link;
    // Tested before saved moves, so a node linking to itself is caught on the first step: saved
    // starts as the first node.
    if (next != 0 && next == saved) {
      add(TreeFault::kCycle, next, 0, "level %d: the right links return to node %u", level, next);
      return out;
    }
    if (++lambda == power) {
      saved = next;
      power <<= 1;
      lambda = 0;
    }
    position = next;
  }

  if (has_parent) {
    const std::uint8_t* key = nullptr;
    std::uint32_t child = 0;
    // Entries left over once the chain has ended point to nodes that the right links never
    // reached. One is enough for a finding; the others are not listed.
    if (stream_next(parents_, key, child)) {
      add(TreeFault::kChildLink, child, 0,
          "level %d: the level above points to %u beyond the last node of the level", level, child);
    }
  }
  out.ok = true;
  return out;
}

// Checks the header, then goes down level by level until a level of leaves. The early returns
// leave complete unset while still handing over the findings and the statistics gathered so far.
TreeWalk Walker::run() {
  if (!check_header()) return std::move(result_);
  prepare(node_);
  const std::uint32_t root = header().root_node();
  // A root of 0 is an empty tree: no node is read, and the walk is complete if the header is
  // acceptable. Its active count must then be 0.
  if (root != 0) {
    std::uint32_t first = root;
    std::uint32_t parent_first = 0;
    std::uint32_t parent_nodes = 0;
    for (int level = 0;; ++level) {
      // The level's node count is the growth of the running total. It later limits how far the
      // entry stream may follow the right links of this level.
      const std::uint32_t nodes_before = result_.stats.nodes;
      result_.stats.levels = level + 1;
      const Level walked = walk_level(level, first, parent_first, parent_nodes);
      if (!walked.ok) return std::move(result_);
      if (walked.leaf) break;
      // The deepest permitted level has to consist of leaves. Stopping here also keeps the level
      // number within range for the per-level node counts.
      if (level + 1 >= kMaxTreeLevels) {
        add(TreeFault::kTooDeep, first, 0, "the tree has more than %d branch levels",
            kMaxTreeLevels - 1);
        return std::move(result_);
      }
      parent_first = first;
      parent_nodes = result_.stats.nodes - nodes_before;
      first = walked.first_child;
      if (first == 0) {
        add(TreeFault::kChildLink, parent_first, 1, "branch node %u has a child pointer of 0",
            parent_first);
        return std::move(result_);
      }
    }
  }
  // Set before the active count is compared, so a tree whose sole fault is that count still passes
  // as complete; tree_usable depends on this.
  result_.complete = true;
  // An empty tree has no leaves, and the division must be skipped.
  if (result_.stats.leaf_nodes > 0)
    result_.stats.leaf_fill_avg = fill_sum_ / result_.stats.leaf_nodes;
  const std::int32_t active = header().active_count();
  // The sign is tested first because the cast would turn -1 into a huge unsigned number.
  if (active < 0 || static_cast<std::uint64_t>(active) != result_.stats.entries) {
    add(TreeFault::kActiveCount, 0, 0, "active count %d, but the tree holds %llu entries",
        header().active_count(), static_cast<unsigned long long>(result_.stats.entries));
  }
  return std::move(result_);
}

bool read_header_at(std::span<const std::uint8_t> file, std::uint64_t offset, FileHeader& h) {
  // The offset is compared with the size first, so the subtraction cannot wrap when the offset
  // lies beyond the end.
  if (offset > file.size() || file.size() - offset < kFileHeaderSize) return false;
  std::memcpy(h.bytes.data(), file.data() + offset, kFileHeaderSize);
  return true;
}

// Gives failures that come before any walk the same form as walk results, so callers need no
// separate error path. Counted and stored findings agree at one.
TreeWalk header_failure(const char* text) {
  TreeWalk w;
  w.finding_count = 1;
  w.findings.push_back(TreeFinding{TreeFault::kReadFailed, 0, 0, text});
  return w;
}

// Member k's header lies at 64 * k behind the host's; k must be one of the host's members.
bool member_offset(const FileHeader& host, std::int16_t member_number, std::uint64_t& offset) {
  if (member_number < 0) return false;
  if (member_number > 0 &&
      (host.file_type() != kFileTypeIndex || member_number > host.member_count())) {
    return false;
  }
  // Member 3, for example, has its header at 192. The number is known not to be negative here, so
  // the cast keeps its value.
  offset = static_cast<std::uint64_t>(member_number) * kFileHeaderSize;
  return true;
}

}  // namespace

// Searches the stored findings only; a fault that was counted after storage was full is not seen
// here, so compare finding_count as well when false matters.
bool TreeWalk::has(TreeFault fault) const {
  return std::any_of(findings.begin(), findings.end(),
                     [fault](const TreeFinding& f) { return f.fault == fault; });
}

std::string TreeWalk::report() const {
  std::string text;
  for (const TreeFinding& f : findings) {
    text += f.message;
    text += '\n';
  }
  // The remainder is stated as a number, so that a cut-off list is not mistaken for the full one.
  if (finding_count > findings.size()) {
    text += std::to_string(finding_count - findings.size()) + " more findings\n";
  }
  return text;
}

// Works from the host's header for all members, because they share one node area. The walker takes
// its bounds from the result and tests the sizes itself before using them.
TreeLayout tree_layout(const FileHeader& host, std::uint64_t file_size) {
  TreeLayout t;
  t.node_size = host.node_size();
  // logical_end is the position of the last byte in use, so the end of the area is one more.
  // Adding in 64 bits avoids wrapping at the largest value.
  const std::uint64_t in_use = static_cast<std::uint64_t>(host.logical_end()) + 1;
  // Nodes must lie inside both the real file and the part marked as in use, so a truncated file
  // lowers the bound.
  t.file_end = std::min(file_size, in_use);
  if (host.file_type() == kFileTypeVariable) {
    // Areas begin behind the header's node_size bytes, each behind its 6-byte mark.
    t.first_node = static_cast<std::uint32_t>(t.node_size) + kRecordMarkBytes;
    // With 512-byte nodes the first one starts at 518 and the next at 1036. These positions are
    // not multiples of the node size, so the alignment test is switched off.
    t.node_stride = static_cast<std::uint32_t>(t.node_size) + kRecordMarkBytes;
    t.aligned = false;
  } else {
    // The header area of the host and its members, rounded up to whole nodes.
    const int members = std::clamp<int>(host.member_count(), 0, 31);
    const std::uint32_t area =
        static_cast<std::uint32_t>(kFileHeaderSize) * static_cast<std::uint32_t>(members + 1);
    const std::uint32_t size = t.node_size;
    // With two members and 512-byte nodes, three headers take 192 bytes, which round up to 512. A
    // node size of 0 skips the division here and is rejected later by check_header.
    t.first_node = size == 0 ? area : (area + size - 1) / size * size;
    t.node_stride = size;
    t.aligned = true;
  }
  return t;
}

// The walker lives only for this call, so the references it holds to the caller's arguments stay
// valid throughout.
TreeWalk walk_tree(Engine& e, const FileHeader& member, const TreeLayout& layout,
                   const NodeReader& read, const LeafVisitor& visit) {
  Walker walker(e, member, layout, read, visit);
  return walker.run();
}

// Walks a tree in a file held in memory. The host's header is read first because it decides
// whether the member exists and where the nodes lie; the member's header supplies the root and the
// key rules.
TreeWalk walk_file_image(Engine& e, std::span<const std::uint8_t> file, std::int16_t member_number,
                         const LeafVisitor& visit) {
  FileHeader host;
  FileHeader member;
  std::uint64_t offset = 0;
  if (!read_header_at(file, 0, host)) return header_failure("the file has no header");
  if (!member_offset(host, member_number, offset)) {
    return header_failure("the file has no such member");
  }
  if (!read_header_at(file, offset, member)) return header_failure("the member header is missing");
  const TreeLayout layout = tree_layout(host, file.size());
  const NodeReader read = [&](std::uint32_t position, std::uint8_t* node) {
    // Subtracting from the size, after the position has been compared with it, avoids an overflow
    // that adding the node size to the position could cause.
    if (position > file.size() || file.size() - position < layout.node_size) return false;
    std::memcpy(node, file.data() + position, layout.node_size);
    return true;
  };
  return walk_tree(e, member, layout, read, visit);
}

// The same steps as walk_file_image, with reads through the platform. Once the file is open,
// failures are put into result instead of returned, so the single close at the end is reached on
// these paths.
TreeWalk walk_file(Engine& e, Platform& os, const char* name, std::int16_t member_number,
                   const LeafVisitor& visit) {
  const int handle = os.open_read_only(name);
  if (handle < 0) return header_failure("the file cannot be opened");
  const auto read_at = [&](std::uint64_t position, std::uint8_t* out, std::size_t count) {
    // Positions of 2 GB and more are refused before the seek, which also keeps the narrowing to 32
    // bits from changing the value.
    if (position >= 0x80000000u || !os.seek(handle, static_cast<std::uint32_t>(position))) {
      return false;
    }
    // A short read counts as a failure, so a node or header that is only partly there is not
    // decoded.
    return os.read(handle, out, count) == static_cast<long>(count);
  };
  const long long size = os.file_size(handle);
  FileHeader host;
  FileHeader member;
  std::uint64_t offset = 0;
  TreeWalk result;
  // A negative size means it could not be determined; it must be caught before the cast to
  // unsigned below.
  if (size < 0 || !read_at(0, host.bytes.data(), kFileHeaderSize)) {
    result = header_failure("the file has no header");
  } else if (!member_offset(host, member_number, offset)) {
    result = header_failure("the file has no such member");
  } else if (!read_at(offset, member.bytes.data(), kFileHeaderSize)) {
    result = header_failure("the member header is missing");
  } else {
    const TreeLayout layout = tree_layout(host, static_cast<std::uint64_t>(size));
    const NodeReader read = [&](std::uint32_t position, std::uint8_t* node) {
      return read_at(position, node, layout.node_size);
    };
    result = walk_tree(e, member, layout, read, visit);
  }
  os.close(handle);
  return result;
}

}  // namespace qv
