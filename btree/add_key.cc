// btree/add_key.cc: ADDKEY, the split of full nodes and the growth of new roots.
// A split moves the upper entries of a node into a new right neighbour and carries the old node's
// new high key up the descent path recorded by find_leaf, as the entry that points to the old
// node; the parent's entry for the split node is re-pointed to the new node.
#include "btree/add_key.h"

#include <cstring>

#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "btree/node_search.h"
#include "files/coding.h"
#include "files/file_open.h"
#include "files/record_mark.h"
#include "files/small_copy.h"
#include "files/space.h"
#include "files/transfer.h"

namespace qv {
namespace {

void clear_cursor(NodeBuffer& b) {
  b.cursor_index = 0;
  b.cursor_length = 0;
  b.cursor_offset = 0;
}

// Body offset just past entry n; entry n becomes current.
int entry_end(Engine& e, NodeBuffer& b, std::int16_t n) {
  entry_key(e, b, n);
  return b.cursor_offset + b.cursor_length;
}

// Length of entry n when it is stored as the first entry of a node (no lead count).
int first_entry_length(Engine& e, NodeBuffer& b, std::int16_t n) {
  const std::uint8_t* key = entry_key(e, b, n);
  const int bl = compressible_length(b);
  int pad = 0;
  if ((b.compression & kTrailingPadBit) != 0) {
    while (pad < bl && key[bl - 1 - pad] == kSpace) ++pad;
  }
  return pointer_bytes(b) + ((b.compression & kLeadingCountBit) != 0 ? 1 : 0) +
         ((b.compression & kTrailingPadBit) != 0 ? 1 : 0) + (bl - pad) + suffix_bytes(b);
}

// Whether splitting the n entries of `b` behind entry h leaves both halves within the byte limit:
// the old node keeps entries 1 to h, the new node gets entry h + 1 re-encoded in full and the
// rest unchanged.
bool halves_fit(Engine& e, NodeBuffer& b, std::int16_t h) {
  if (entry_end(e, b, h) > b.byte_limit) return false;
  const int first = first_entry_length(e, b, static_cast<std::int16_t>(h + 1));
  const int rest = b.header.bytes_used - entry_end(e, b, static_cast<std::int16_t>(h + 1));
  return first + rest <= b.byte_limit;
}

// The split point: n / 2, or 6n / 7 for hint 1 unless that entry ends beyond the byte limit.
// Entries of compressed nodes differ in length, so that point can leave either half beyond the
// limit (in a leaf the old half then runs into the high-key slot; in a branch node the tail is
// lost at write-back). The point is kept whenever both halves fit; otherwise the split moves to
// the largest point whose old half fits, and the new half then fits as well: the old node's
// entries fitted before the insertion, and an entry is never longer than half the smallest limit.
std::int16_t split_point(Engine& e, NodeBuffer& b, std::int16_t n, std::int16_t hint) {
  std::int16_t h = static_cast<std::int16_t>(hint == 1 ? (n * 6) / 7 : n / 2);
  if (entry_end(e, b, h) > b.byte_limit) h = static_cast<std::int16_t>(n / 2);
  if (halves_fit(e, b, h)) return h;
  std::int16_t best = 1;
  for (std::int16_t j = 1; j < n; j = static_cast<std::int16_t>(j + 1)) {
    if (entry_end(e, b, j) > b.byte_limit) break;
    best = j;
  }
  return best;
}

}  // namespace

void append_position(std::uint8_t* key, const FileControlBlock& member, std::uint32_t position) {
  store_u32_be(key + member.header.key_length() - 4, position);
}

NodeResult new_node(NodePool& pool, FileControlBlock& member) {
  Engine& e = pool.e;
  FileControlBlock& host = host_block(member);
  const std::uint16_t node_size = host.header.node_size();
  std::uint32_t position;
  if (host.header.file_type() == kFileTypeVariable) {
    const Allocation area =
        allocate_space(e, member, static_cast<std::uint16_t>(node_size + kRecordMarkSize));
    if (area.code != kOk) return NodeResult{nullptr, area.code};
    position = area.position + kRecordMarkSize;
    const RecordMark mark{kMarkNode, node_size, node_size};
    if (Status rc = write_record_mark(e, host, position, mark); rc != kOk) {
      return NodeResult{nullptr, rc};
    }
  } else {
    const Allocation node = allocate_space(e, member, node_size);
    if (node.code != kOk) return NodeResult{nullptr, node.code};
    position = node.position;
  }

  const NodeResult taken = take_buffer(pool, nullptr);
  if (taken.node == nullptr) return taken;
  NodeBuffer* const b = taken.node;
  // A new node starts as zeros in the buffer's own image: the bytes past its entries, which no
  // reader reads, are zeros in the file, whatever the buffer held before.
  settle_buffer(pool, *b);
  std::memset(b->image, 0, node_image_stride(e));
  b->node_position = position;
  b->node_file = member.file_number;
  remember_node(pool, *b);
  b->key_length = member.header.key_length();
  b->compression = static_cast<std::int16_t>(member.header.key_type() & kCompressionBits);
  b->dirty = kNodeDirty;
  b->header = NodeHeader{};
  b->header.node_member = static_cast<std::uint8_t>(member.header.member_number());
  clear_cursor(*b);
  // The callers write a leaf's high-key slot themselves.
  return taken;
}

Status new_root(NodePool& pool, FileControlBlock& member, std::uint32_t left, std::uint32_t right,
                const std::uint8_t* key) {
  Engine& e = pool.e;
  const NodeResult made = new_node(pool, member);
  if (made.node == nullptr) return made.status;
  NodeBuffer* const b = made.node;
  const bool first_leaf = right == 0;
  set_node_kind(*b, member.header, first_leaf);
  // Both entries are appended: the first to the empty node, the second behind the first.
  const NodePlace append{};
  store_entry(e, *b, append, key, left);
  const auto key_length = static_cast<std::size_t>(member.header.key_length());
  std::int16_t count;
  if (first_leaf) {
    std::memset(high_key_slot(*b), kHighKeyByte, key_length);
    count = 1;
  } else {
    std::uint8_t high_key[kMaxKeyLength];
    std::memset(high_key, kHighKeyByte, key_length);
    entry_key(e, *b, 1);
    store_entry(e, *b, append, high_key, right);
    count = 2;
  }
  mark_dirty(pool, *b, count);
  member.header.set_root_node(b->node_position);
  return kOk;
}

namespace {

// A node's split: the entries behind the split point move into a new right neighbour, which
// is linked in beside the old node (and, for a leaf, the neighbour beyond it links back to it).
// `separator` receives the old node's new high key; `saved_high_key` is a leaf's high key from
// before the insertion that overflowed it. The new node's position, or the failure (the new node's
// buffer may have gone to the neighbour by then: the position is what stays true).
struct Split {
  Status code;
  std::uint32_t right_position;
};

Split split_node(NodePool& pool, FileControlBlock& member, NodeBuffer& old, NodePlace& place,
                 std::int16_t entries, std::int16_t hint, const std::uint8_t* saved_high_key,
                 std::uint8_t* separator) {
  Engine& e = pool.e;
  const auto key_length = static_cast<std::size_t>(member.header.key_length());
  const bool is_leaf = old.header.leaf_flag == 1;
  const NodeResult made = new_node(pool, member);
  if (made.node == nullptr) return Split{made.status, 0};
  NodeBuffer& right = *made.node;
  const std::uint32_t right_position = right.node_position;
  set_node_kind(right, member.header, is_leaf);

  const std::int16_t h = split_point(e, old, entries, hint);
  std::memcpy(separator, entry_key(e, old, h), key_length);
  const auto moved = static_cast<std::int16_t>(h + 1);
  const std::uint32_t moved_pointer = entry_pointer(e, old, moved);
  const std::uint8_t* moved_key = entry_key(e, old, moved);
  // The first moved entry goes into the empty new node, re-encoded in full.
  place.prior_compare = 0;
  place.compare = 0;
  store_entry(e, right, place, moved_key, moved_pointer);
  // The entries behind the first moved one keep their compression: their predecessors stay.
  const int tail_start = old.cursor_offset + old.cursor_length;
  const int tail = old.header.bytes_used - tail_start;
  if (tail > 0) {
    std::memcpy(right.body + right.header.bytes_used, old.body + tail_start,
                static_cast<std::size_t>(tail));
    right.header.bytes_used = static_cast<std::uint16_t>(right.header.bytes_used + tail);
  }
  // What the split moved out of the old node is zeros there now (a leaf's high-key slot is
  // written again below).
  std::memset(old.body + old.cursor_offset, 0,
              static_cast<std::size_t>(old.header.bytes_used - old.cursor_offset));
  old.header.bytes_used = static_cast<std::uint16_t>(old.cursor_offset);
  clear_cursor(old);

  if (is_leaf) {
    std::memcpy(high_key_slot(right), saved_high_key, key_length);
    std::memcpy(high_key_slot(old), separator, key_length);
  }
  right.header.right_link = old.header.right_link;
  right.header.leaf_flag = old.header.leaf_flag;
  if (is_leaf) right.header.left_link = old.node_position;
  old.header.right_link = right_position;
  mark_dirty(pool, right, static_cast<std::int16_t>(entries - h));
  mark_dirty(pool, old, h);

  if (is_leaf && right.header.right_link != 0) {
    const NodeResult got = get_node(pool, right.header.right_link, member);
    if (got.node == nullptr) return Split{got.status, 0};
    NodeBuffer* const neighbour = got.node;
    neighbour->header.left_link = right_position;
    mark_dirty(pool, *neighbour, neighbour->header.key_count);
  }
  return Split{kOk, right_position};
}

}  // namespace

Status insert_entry(NodePool& pool, TreeCursor& cursor, FileControlBlock& member,
                    const std::uint8_t* key, std::uint32_t pointer, std::int16_t hint) {
  Engine& e = pool.e;
  NodePlace& place = cursor.place;
  // The leaf's high key while an insertion may run over its slot, and the separator carried up.
  std::uint8_t saved_high_key[kMaxKeyLength];
  std::uint8_t separator_key[kMaxKeyLength];
  const auto key_length = static_cast<std::size_t>(member.header.key_length());
  NodeBuffer* node = cursor.leaf;
  for (;;) {
    const auto entries = static_cast<std::int16_t>(node->header.key_count + 1);
    // The insertion may run over the high-key slot before the split restores it.
    if (node->header.leaf_flag == 1) std::memcpy(saved_high_key, high_key_slot(*node), key_length);
    if (place.slot == 0 || place.slot > node->header.key_count) place.compare = 0;
    store_entry(e, *node, place, key, pointer);
    if (node->header.bytes_used <= node->byte_limit) {
      mark_dirty(pool, *node, entries);
      return kOk;
    }
    const std::uint32_t old_position = node->node_position;
    const Split split =
        split_node(pool, member, *node, place, entries, hint, saved_high_key, separator_key);
    if (split.code != kOk) return split.code;
    const std::uint32_t right_position = split.right_position;

    // The separator goes into the parent on the descent path, or into a new root.
    const std::uint32_t parent_position = cursor.path[cursor.depth];
    cursor.depth = static_cast<std::int16_t>(cursor.depth - 1);
    if (parent_position == 0) {
      return new_root(pool, member, old_position, right_position, separator_key);
    }
    const NodeResult got = get_node(pool, parent_position, member);
    if (got.node == nullptr) return got.status;
    const NodeResult walked = walk_right(pool, separator_key, member, got.node, place);
    if (walked.node == nullptr) return walked.status;
    NodeBuffer* const parent = walked.node;
    // The cursor is on the entry that pointed to the split node, under the new node's high key:
    // it now points to the new node, and the separator, inserted before it, to the old one.
    pointer = child_pointer(e, *parent, place.slot);
    store_u32_le(parent->body + parent->cursor_offset, right_position);
    if (parent->compression != 0) store_u32_le(parent->expanded_entry, right_position);
    node = parent;
    key = separator_key;
  }
}

Status add_key(NodePool& pool, std::int16_t file_number, const std::uint8_t* key,
               std::uint32_t position, std::int16_t hint, DescentFinger* finger) {
  Engine& e = pool.e;
  e.errors.engine_error = 0;
  const FileAccess access = access_file(e, file_number);
  if (access.block == nullptr) return access.code;
  FileControlBlock* const member = access.block;
  if (Status rc = check_read_only(e, *member); rc != 0) return set_engine_error(e, rc);
  if (position == 0) return set_engine_error(e, ZERO_POSITION_ERR);

  // ADDKEY's own copy of the key, which takes the position with duplicates allowed.
  std::uint8_t insert_key[kMaxKeyLength];
  copy_few(insert_key, key, member->header.key_length());
  if (member->header.duplicate_flag() == 1) append_position(insert_key, *member, position);

  if (member->header.root_node() == 0) {
    if (finger != nullptr) forget(*finger);
    if (Status rc = mark_updated(e, *member); rc != 0) return set_engine_error(e, rc);
    if (Status rc = new_root(pool, *member, position, 0, insert_key); rc != 0) {
      return set_engine_error(e, rc);
    }
  } else {
    TreeCursor cursor = find_leaf(pool, insert_key, *member, finger);
    if (cursor.leaf == nullptr) return cursor.status;
    if (cursor.place.compare == 0) return set_engine_error(e, DUPLICATE_KEY_ERR);
    if (Status rc = mark_updated(e, *member); rc != 0) {
      if (finger != nullptr) forget(*finger);
      return set_engine_error(e, rc);
    }
    // A split moves the host's logical_end, which the finger checks before its next use; a
    // failed insertion may have split part of the way.
    if (Status rc = insert_entry(pool, cursor, *member, insert_key, position, hint); rc != 0) {
      if (finger != nullptr) forget(*finger);
      return set_engine_error(e, rc);
    }
  }
  member->header.set_active_count(member->header.active_count() + 1);
  return kOk;
}

}  // namespace qv
