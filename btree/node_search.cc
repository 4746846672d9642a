// btree/node_search.cc: search within a node, along a level, and the descent from the root.
// Uncompressed nodes are bisected down to at most three candidates; compressed ones can only be
// decoded in order, so they are scanned, from the cursor onwards when the key lies behind it
// (keys arriving in ascending order then decode each entry of a leaf once).
#include "btree/node_search.h"

#include "btree/node_layout.h"
#include "keys/compare.h"

namespace qv {

std::int16_t search_node(Engine& e, NodeBuffer& b, const KeyRule& rule, const std::uint8_t* key,
                         NodePlace& at) {
  NodePlace& s = at;
  const auto compare = [&](const std::uint8_t* entry) {
    return compare_keys_or_stop(e, rule, key, entry);
  };
  const bool leaf = b.header.leaf_flag == 1;
  const std::int16_t count = b.header.key_count;
  s.prior_compare = 0;
  int lo = 1;
  int hi = count;

  // The high-key test first: a node that the key lies beyond is left after one comparison. A
  // compressed branch node's high key is its last entry, reached only by the scan (below).
  bool beyond = false;
  if (leaf) {
    beyond = compare(high_key_slot(b)) > 0;
  } else if (b.compression == 0 && count > 0) {
    beyond = compare(entry_key(e, b, count)) > 0;
  }
  if (beyond) {
    s.compare = 1;
    s.slot = 0;
    return kBeyondHighKey;
  }
  if (count == 0) {
    s.slot = 0;
    s.compare = -1;
    return kAfterLast;
  }

  if (b.compression == 0) {
    while (hi - lo + 1 > 3) {
      const int mid = lo + (hi - lo + 1) / 2;
      s.slot = static_cast<std::int16_t>(mid);
      const std::int16_t c = compare(entry_key(e, b, s.slot));
      s.compare = c;
      if (c == 0) return s.slot;
      if (c > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else if (b.cursor_index != 0) {
    const std::int16_t c = compare(b.expanded_entry + pointer_bytes(b));
    s.prior_compare = c;
    s.prior_pad = b.cursor_pad;
    if (c > 0) {
      lo = b.cursor_index + 1;
    } else if (c == 0) {
      s.compare = 0;
      s.prior_compare = -1;
      s.slot = b.cursor_index;
      return b.cursor_index;
    } else {
      s.prior_compare = 0;
    }
  }

  for (s.slot = static_cast<std::int16_t>(lo); s.slot <= hi;
       s.slot = static_cast<std::int16_t>(s.slot + 1)) {
    const std::int16_t c = compare(entry_key(e, b, s.slot));
    s.compare = c;
    if (c <= 0) return s.slot;
    s.prior_compare = c;
    s.prior_pad = b.cursor_pad;
  }

  if (b.compression != 0 && !leaf) {
    s.compare = 1;
    s.slot = 0;
    return kBeyondHighKey;
  }
  s.compare = s.prior_compare;
  s.slot = static_cast<std::int16_t>(count + 1);
  return kAfterLast;
}

NodeResult walk_right(NodePool& pool, const std::uint8_t* key, FileControlBlock& member,
                      NodeBuffer* b, NodePlace& at) {
  const KeyRule rule = key_rule_of(member.header);
  for (;;) {
    if (search_node(pool.e, *b, rule, key, at) != kBeyondHighKey) return NodeResult{b};
    const NodeResult next = get_node(pool, b->header.right_link, member);
    if (next.node == nullptr) return next;
    b = next.node;
  }
}

TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key, FileControlBlock& member) {
  Engine& e = pool.e;
  const KeyRule rule = key_rule_of(member.header);
  TreeCursor cursor;
  std::uint32_t position = member.header.root_node();
  NodeBuffer* b = nullptr;
  while (position != 0) {
    const NodeResult got = get_node(pool, position, member);
    if (got.node == nullptr) {
      cursor.status = got.status;
      return cursor;
    }
    b = got.node;
    if (b->header.leaf_flag == 1) break;
    const std::int16_t r = search_node(e, *b, rule, key, cursor.place);
    if (r == kBeyondHighKey) {
      // Recorded only once the descent leaves this level, so descent_path holds the node that
      // actually points to the next level.
      position = b->header.right_link;
      continue;
    }
    if (r == kAfterLast) fatal_error(e, kFatalEmptyBranch);
    cursor.depth = static_cast<std::int16_t>(cursor.depth + 1);
    if (cursor.depth == kMaxBranchLevels + 1) fatal_error(e, kFatalTooDeep);
    cursor.path[cursor.depth] = position;
    position = child_pointer(e, *b, r);
  }
  if (position == 0) fatal_error(e, kFatalZeroLink);
  const NodeResult leaf = walk_right(pool, key, member, b, cursor.place);
  cursor.leaf = leaf.node;
  cursor.status = leaf.status;
  return cursor;
}

}  // namespace qv
