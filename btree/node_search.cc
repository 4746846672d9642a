// btree/node_search.cc: search within a node, along a level, and the descent from the root.
// Uncompressed nodes are bisected down to at most three candidates; compressed ones can only be
// decoded in order, so they are scanned, from the cursor onwards when the key lies behind it
// (keys arriving in ascending order then decode each entry of a leaf once).
#include "btree/node_search.h"

#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "keys/compare.h"

namespace qv {

std::int16_t search_node(Engine& e, NodeBuffer& b, const std::uint8_t* key) {
  SearchState& s = e.search;
  const FileControlBlock& member = e.file_blocks[b.node_file];
  const bool leaf = b.header.leaf_flag == 1;
  const std::int16_t count = b.header.key_count;
  s.prior_compare = 0;
  int lo = 1;
  int hi = count;

  // The high-key test first: a node that the key lies beyond is left after one comparison. A
  // compressed branch node's high key is its last entry, reached only by the scan (below).
  bool beyond = false;
  if (leaf) {
    beyond = compare_keys(e, key, high_key_slot(b), member) > 0;
  } else if (b.compression == 0 && count > 0) {
    beyond = compare_keys(e, key, entry_key(e, b, count), member) > 0;
  }
  if (beyond) {
    s.search_compare = 1;
    s.search_index = 0;
    return kBeyondHighKey;
  }
  if (count == 0) {
    s.search_index = 0;
    s.search_compare = -1;
    return kAfterLast;
  }

  if (b.compression == 0) {
    while (hi - lo + 1 > 3) {
      const int mid = lo + (hi - lo + 1) / 2;
      s.search_index = static_cast<std::int16_t>(mid);
      const std::int16_t c = compare_keys(e, key, entry_key(e, b, s.search_index), member);
      s.search_compare = c;
      if (c == 0) return s.search_index;
      if (c > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else if (b.cursor_index != 0) {
    const std::int16_t c =
        compare_keys(e, key, b.expanded_entry + pointer_bytes(b), member);
    s.prior_compare = c;
    s.prior_pad = b.cursor_pad;
    if (c > 0) {
      lo = b.cursor_index + 1;
    } else if (c == 0) {
      s.search_compare = 0;
      s.prior_compare = -1;
      s.search_index = b.cursor_index;
      return b.cursor_index;
    } else {
      s.prior_compare = 0;
    }
  }

  for (s.search_index = static_cast<std::int16_t>(lo); s.search_index <= hi;
       s.search_index = static_cast<std::int16_t>(s.search_index + 1)) {
    const std::int16_t c = compare_keys(e, key, entry_key(e, b, s.search_index), member);
    s.search_compare = c;
    if (c <= 0) return s.search_index;
    s.prior_compare = c;
    s.prior_pad = b.cursor_pad;
  }

  if (b.compression != 0 && !leaf) {
    s.search_compare = 1;
    s.search_index = 0;
    return kBeyondHighKey;
  }
  s.search_compare = s.prior_compare;
  s.search_index = static_cast<std::int16_t>(count + 1);
  return kAfterLast;
}

NodeBuffer* walk_right(Engine& e, const std::uint8_t* key, FileControlBlock& member,
                       NodeBuffer* b) {
  while (b != nullptr) {
    if (search_node(e, *b, key) != kBeyondHighKey) return b;
    b = get_node(e, b->header.right_link, member);
  }
  return nullptr;
}

NodeBuffer* find_leaf(Engine& e, const std::uint8_t* key, FileControlBlock& member) {
  SearchState& s = e.search;
  s.path_depth = 0;
  std::uint32_t position = member.header.root_node();
  NodeBuffer* b = nullptr;
  while (position != 0) {
    b = get_node(e, position, member);
    if (b == nullptr) return nullptr;
    if (b->header.leaf_flag == 1) break;
    const std::int16_t r = search_node(e, *b, key);
    if (r == kBeyondHighKey) {
      // Recorded only once the descent leaves this level, so descent_path holds the node that
      // actually points to the next level.
      position = b->header.right_link;
      continue;
    }
    if (r == kAfterLast) fatal_error(e, kFatalEmptyBranch);
    s.path_depth = static_cast<std::int16_t>(s.path_depth + 1);
    if (s.path_depth == kMaxBranchLevels + 1) fatal_error(e, kFatalTooDeep);
    s.descent_path[s.path_depth] = position;
    position = child_pointer(e, *b, r);
  }
  if (position == 0) fatal_error(e, kFatalZeroLink);
  return walk_right(e, key, member, b);
}

}  // namespace qv
