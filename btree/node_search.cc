// btree/node_search.cc: search within a node, along a level, and the descent from the root.
// Uncompressed nodes are bisected down to at most three candidates, then scanned. Compressed
// entries can only be decoded in order, so compressed nodes are scanned, from the cursor onwards
// when the key lies behind it (keys arriving in ascending order then decode each entry of a leaf
// once). Every form leaves the place and the node's cursor exactly as the scan of the reference
// form (namespace reference, below) leaves them; the comparison is inlined for the rule, and the
// cursor is kept in locals and written once. A descent with a finger (btree/tree_cursor.h) starts
// below the root where the last descent of the load shows the key belongs, so the upper levels of
// a sorted batch are neither looked up nor searched again.
// A compressed branch node is scanned as well: a bisection needs every entry up to the last one
// it probes decoded first, at least as many as the scan decodes, and a copy of each; decoding,
// not comparing, is what a compressed search spends its time on. Bisected over an array of the
// search, 1,000,000 keys of type 12 loaded more slowly than with this scan.
#include "btree/node_search.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "btree/node_layout.h"
#include "keys/compare.h"

namespace qv {
namespace {

// compare_keys of the search key against an entry's key, for one rule.
struct ForwardRule {
  int length;
  std::int16_t operator()(const std::uint8_t* key, const std::uint8_t* entry) const {
    return compare_forward(key, entry, length);
  }
};
struct ReverseRule {
  int length;
  std::int16_t operator()(const std::uint8_t* key, const std::uint8_t* entry) const {
    return compare_reverse(key, entry, length);
  }
};

// The place beyond the node's high key, and the place in an empty node.
std::int16_t place_beyond(NodePlace& s) {
  s.compare = 1;
  s.slot = 0;
  return kBeyondHighKey;
}
std::int16_t place_in_empty(NodePlace& s) {
  s.slot = 0;
  s.compare = -1;
  return kAfterLast;
}

// The cursor on entry n of an uncompressed node, as entry_key puts it there.
void put_fixed_cursor(NodeBuffer& b, int n, int length) {
  b.cursor_index = static_cast<std::int16_t>(n);
  b.cursor_length = static_cast<std::int16_t>(length);
  b.cursor_offset = static_cast<std::int16_t>((n - 1) * length);
}

template <typename Rule>
std::int16_t search_fixed(NodeBuffer& b, const Rule& compare, const std::uint8_t* key,
                          NodePlace& s) {
  const bool leaf = b.header.leaf_flag == 1;
  const std::int16_t count = b.header.key_count;
  const int length = b.key_length + pointer_bytes(b);
  const std::uint8_t* const keys = b.body + pointer_bytes(b);
  const auto entry = [&](int n) { return keys + static_cast<std::ptrdiff_t>(n - 1) * length; };
  s.prior_compare = 0;

  if (leaf) {
    if (compare(key, high_key_slot(b)) > 0) {
      return place_beyond(s);
    }
  } else if (count > 0 && compare(key, entry(count)) > 0) {
    put_fixed_cursor(b, count, length);
    return place_beyond(s);
  }
  if (count == 0) {
    return place_in_empty(s);
  }

  int lo = 1;
  int hi = count;
  while (hi - lo + 1 > 3) {
    const int mid = lo + (hi - lo + 1) / 2;
    const std::int16_t c = compare(key, entry(mid));
    if (c == 0) {
      put_fixed_cursor(b, mid, length);
      s.compare = 0;
      s.slot = static_cast<std::int16_t>(mid);
      return s.slot;
    }
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The pad of an uncompressed node's cursor is whatever the buffer held: no decoding sets it.
  for (int n = lo; n <= hi; ++n) {
    const std::int16_t c = compare(key, entry(n));
    if (c <= 0) {
      put_fixed_cursor(b, n, length);
      s.compare = c;
      s.slot = static_cast<std::int16_t>(n);
      return s.slot;
    }
    s.prior_compare = c;
    s.prior_pad = b.cursor_pad;
  }
  // Every entry was smaller: the scan ended on the last one (the bisection only narrows hi onto
  // an entry not smaller than the key).
  put_fixed_cursor(b, hi, length);
  s.compare = s.prior_compare;
  s.slot = static_cast<std::int16_t>(count + 1);
  return kAfterLast;
}

// Decodes entry n into expanded_entry and moves c there: mostly the entry behind the cursor, one
// step of the decoding, without a call.
void decode_entry(Engine& e, NodeBuffer& b, EntryCursor& c, int n) {
  if (n == c.index + 1) {
    if (!decode_next_entry(b, c, b.expanded_entry, INT_MAX)) fatal_error(e, kFatalCountsExceedKey);
  } else {
    expand_entry_with(e, b, c, b.expanded_entry, static_cast<std::int16_t>(n));
  }
}

// One entry of the scan of a compressed node: decodes entry n and compares the key with it; true
// when the scan stops there (the first entry not below the key), with the place and the node's
// cursor set, else the comparison and the entry's pad recorded as the prior ones.
template <typename Rule>
bool stops_at(Engine& e, NodeBuffer& b, const Rule& compare, const std::uint8_t* key, NodePlace& s,
              EntryCursor& c, int n) {
  decode_entry(e, b, c, n);
  const std::int16_t r = compare(key, b.expanded_entry + pointer_bytes(b));
  if (r <= 0) {
    set_cursor(b, c);
    s.compare = r;
    s.slot = static_cast<std::int16_t>(n);
    return true;
  }
  s.prior_compare = r;
  s.prior_pad = c.pad;
  return false;
}

// The scan of a compressed node from entry lo to hi, with the cursor `c` as the step before it
// left it, and what follows when no entry is found.
template <typename Rule>
std::int16_t scan_compressed(Engine& e, NodeBuffer& b, const Rule& compare, const std::uint8_t* key,
                             NodePlace& s, EntryCursor c, int lo, int hi) {
  for (int n = lo; n <= hi; ++n) {
    if (stops_at(e, b, compare, key, s, c, n)) return s.slot;
  }
  set_cursor(b, c);
  if (b.header.leaf_flag != 1) {
    return place_beyond(s);
  }
  s.compare = s.prior_compare;
  s.slot = static_cast<std::int16_t>(b.header.key_count + 1);
  return kAfterLast;
}

// scan_compressed under the forward rule, leaving the place, the cursor and expanded_entry exactly
// as it does, but without decoding the entries it passes over. The key is known to lie above the
// entry before (the first of its bytes that differs, m, is greater): an entry that shares more
// than m leading bytes with that one lies below the key by the same byte, and one that shares
// L <= m of them equals the key in those L, so only its own bytes from L on are compared. The
// entry where the scan stops is then decoded, its shared bytes being the key's. `known` is m for
// the cursor's entry when the scan starts behind it, -1 when it starts afresh: the first entry
// is then decoded as scan_compressed decodes it. A scan that passes every entry is done again by
// scan_compressed, which leaves the last one decoded.
std::int16_t scan_compressed_forward(Engine& e, NodeBuffer& b, const ForwardRule& compare,
                                     const std::uint8_t* key, NodePlace& s, EntryCursor c, int lo,
                                     int hi, int known) {
  const NodePlace place_before = s;
  const EntryCursor cursor_before = c;
  const int g = pointer_bytes(b);
  const int suffix = suffix_bytes(b);
  const int kl = b.key_length;
  const int bl = kl - suffix;
  int m = known;
  bool last_decoded = false;  // the last entry passed is decoded in expanded_entry
  for (int n = lo; n <= hi; ++n) {
    if (m < 0) {
      if (stops_at(e, b, compare, key, s, c, n)) return s.slot;
      m = s.prior_compare - 1;
      last_decoded = true;
      continue;
    }
    last_decoded = false;
    // The entry behind c, its counts read as decode_next_entry reads them.
    c.index = static_cast<std::int16_t>(c.index + 1);
    c.offset = static_cast<std::int16_t>(c.offset + c.length);
    const std::uint8_t* const p = b.body + c.offset;
    const EntryCounts counted = read_counts(b, c, p);
    const int length = counted.length;
    const int lead = counted.lead;
    const int pad = counted.pad;
    if (lead + pad > bl) fatal_error(e, kFatalCountsExceedKey);
    const int middle = bl - lead - pad;
    const std::uint8_t* const bytes = p + length;
    c.length = static_cast<std::int16_t>(length + middle + suffix);
    std::int16_t r = static_cast<std::int16_t>(m + 1);
    if (lead <= m) {
      // Equal in the first `lead` bytes: the middle, the pad's spaces and the suffix decide.
      r = 0;
      for (int j = lead; j < kl && r == 0; ++j) {
        const std::uint8_t byte = j < bl - pad ? bytes[j - lead]
                                  : j < bl     ? kSpace
                                               : bytes[middle + (j - bl)];
        if (key[j] != byte) {
          r = static_cast<std::int16_t>(key[j] > byte ? j + 1 : -(j + 1));
        }
      }
      if (r <= 0) {
        std::uint8_t* const out = b.expanded_entry;
        if (g != 0) std::memcpy(out, p, 4);
        copy_few(out + g, key, lead);
        copy_few(out + g + lead, bytes, middle);
        spaces_few(out + g + bl - pad, pad);
        if (suffix != 0) std::memcpy(out + g + bl, bytes + middle, 4);
        set_cursor(b, c);
        s.compare = r;
        s.slot = static_cast<std::int16_t>(n);
        return s.slot;
      }
      m = r - 1;
    }
    s.prior_compare = r;
    s.prior_pad = c.pad;
  }
  // Every entry lies below the key: the end of the scan as scan_compressed ends it, with the last
  // entry decoded.
  if (last_decoded) return scan_compressed(e, b, compare, key, s, c, hi + 1, hi);
  s = place_before;
  return scan_compressed(e, b, compare, key, s, cursor_before, lo, hi);
}

template <typename Rule>
std::int16_t search_compressed(Engine& e, NodeBuffer& b, const Rule& compare,
                               const std::uint8_t* key, NodePlace& s) {
  const bool leaf = b.header.leaf_flag == 1;
  const std::int16_t count = b.header.key_count;
  s.prior_compare = 0;
  // A compressed branch node's high key is its last entry, reached only by the search itself.
  if (leaf && compare(key, high_key_slot(b)) > 0) {
    return place_beyond(s);
  }
  if (count == 0) {
    return place_in_empty(s);
  }
  int lo = 1;
  const EntryCursor c = cursor_of(b);
  if (c.index != 0) {
    const std::int16_t r = compare(key, b.expanded_entry + pointer_bytes(b));
    s.prior_compare = r;
    s.prior_pad = c.pad;
    if (r > 0) {
      lo = c.index + 1;
    } else if (r == 0) {
      s.compare = 0;
      s.prior_compare = -1;
      s.slot = c.index;
      return c.index;
    } else {
      s.prior_compare = 0;
    }
  }
  if constexpr (std::is_same_v<Rule, ForwardRule>) {
    // The bytes the node's entries share with the one before, and the key's first difference
    // from the cursor's entry when the scan starts behind it, spare the decoding of most entries.
    if (compare.length == b.key_length && compare.length > 0) {
      const int known = lo == c.index + 1 && c.index != 0 ? s.prior_compare - 1 : -1;
      return scan_compressed_forward(e, b, compare, key, s, c, lo, count, known);
    }
  }
  return scan_compressed(e, b, compare, key, s, c, lo, count);
}

template <typename Rule>
std::int16_t search_with(Engine& e, NodeBuffer& b, const Rule& compare, const std::uint8_t* key,
                         NodePlace& s) {
  if (b.compression == 0) return search_fixed(b, compare, key, s);
  return search_compressed(e, b, compare, key, s);
}

std::int16_t fast_search_node(Engine& e, NodeBuffer& b, const KeyRule& rule,
                              const std::uint8_t* key, NodePlace& at) {
  switch (rule.order) {
    case CompareRule::kForward:
      return search_with(e, b, ForwardRule{rule.length}, key, at);
    case CompareRule::kReverse:
      return search_with(e, b, ReverseRule{rule.length}, key, at);
    case CompareRule::kNone:
      break;
  }
  // No order: the first comparison, wherever the search makes it, stops the program.
  return reference::search_node(e, b, rule, key, at);
}

#ifdef QVAULT_SHADOW_SEARCH
bool same_place(const NodePlace& a, const NodePlace& b) {
  return a.slot == b.slot && a.compare == b.compare && a.prior_compare == b.prior_compare &&
         a.prior_pad == b.prior_pad;
}
bool same_cursor(const NodeBuffer& a, const NodeBuffer& b) {
  return a.cursor_index == b.cursor_index && a.cursor_offset == b.cursor_offset &&
         a.cursor_length == b.cursor_length && a.cursor_pad == b.cursor_pad &&
         std::memcmp(a.expanded_entry, b.expanded_entry, sizeof a.expanded_entry) == 0;
}

// A descent started from a finger against the descent from the root over the same nodes: the
// path, and where the descent reached the leaf level (the finger's last child). With the leaves
// held as well, the leaf found, its place and its cursor; the pad only where a search of the leaf
// level set it (see find_leaf).
bool same_descent(const TreeCursor& got, const DescentFinger& finger, reference::HeldDescent held,
                  const TreeCursor& want, const NodeBuffer& want_leaf) {
  if (got.depth != want.depth) return false;
  for (int d = 1; d <= got.depth; ++d) {
    if (got.path[d] != want.path[d]) return false;
  }
  if (held == reference::HeldDescent::kBranchesHeld) {
    return got.depth == 0 || finger.child[got.depth] == want_leaf.node_position;
  }
  const NodePlace& a = got.place;
  const NodePlace& b = want.place;
  if (got.leaf->node_position != want_leaf.node_position || a.slot != b.slot ||
      a.compare != b.compare || a.prior_compare != b.prior_compare) {
    return false;
  }
  if (a.prior_compare > 0 && a.prior_pad != b.prior_pad) return false;
  return same_cursor(*got.leaf, want_leaf);
}
#endif

// The descent of find_leaf from `position` on, with `cursor` as the levels above it left it (the
// member's root and an empty cursor, or a finger's child and its path). `get` gives the buffer of
// a node (get_node, or a copy of a held one), `search` searches one, and `record` sees each
// branch level the descent leaves by a child pointer: the buffer, the entry and the child.
template <typename Get, typename Search, typename Record>
TreeCursor descend(Engine& e, std::uint32_t position, TreeCursor cursor, const Get& get,
                   const Search& search, const Record& record) {
  NodeBuffer* b = nullptr;
  while (position != 0) {
    const NodeResult got = get(position, cursor);
    if (got.node == nullptr) {
      cursor.status = got.status;
      return cursor;
    }
    b = got.node;
    if (b->header.leaf_flag == 1) break;
    const std::int16_t r = search(*b, cursor.place);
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
    record(*b, r, cursor, position);
  }
  if (position == 0 || b == nullptr) fatal_error(e, kFatalZeroLink);
  // Along the leaves, as walk_right goes.
  while (search(*b, cursor.place) == kBeyondHighKey) {
    const NodeResult next = get(b->header.right_link, cursor);
    if (next.node == nullptr) {
      cursor.status = next.status;
      return cursor;
    }
    b = next.node;
  }
  cursor.leaf = b;
  return cursor;
}

// A descent that records nothing.
void record_nothing(const NodeBuffer&, std::int16_t, const TreeCursor&, std::uint32_t) {}

// The comparison of two keys of the member, for the finger (never per entry).
std::int16_t compare_by(const KeyRule& rule, const std::uint8_t* a, const std::uint8_t* b) {
  return rule.order == CompareRule::kReverse ? compare_reverse(a, b, rule.length)
                                             : compare_forward(a, b, rule.length);
}

// The deepest level whose recorded subtree takes the key: from level 1 down, while the key is
// not above the child's high key. 0 when the finger is not usable for this member and key.
std::int16_t covered_depth(const DescentFinger& f, FileControlBlock& member, const KeyRule& rule,
                           const std::uint8_t* key) {
  if (f.file != member.file_number || rule.order == CompareRule::kNone) return 0;
  if (f.root != member.header.root_node()) return 0;
  if (f.logical_end != host_block(member).header.logical_end()) return 0;
  // Below the last key the lower bounds of the recorded subtrees are not known.
  if (compare_by(rule, key, f.last_key) < 0) return 0;
  std::int16_t d = 0;
  while (d < f.depth && compare_by(rule, key, f.high_key[d + 1]) <= 0) ++d;
  return d;
}

}  // namespace

std::int16_t search_node(Engine& e, NodeBuffer& b, const KeyRule& rule, const std::uint8_t* key,
                         NodePlace& at) {
#ifdef QVAULT_SHADOW_SEARCH
  // The reference on copies of the cursor and the place first: the node's bytes are only read.
  NodeBuffer before = b;
  NodePlace want = at;
  const std::int16_t want_result = reference::search_node(e, before, rule, key, want);
  const std::int16_t got = fast_search_node(e, b, rule, key, at);
  if (got != want_result || !same_place(at, want) || !same_cursor(b, before)) std::abort();
  return got;
#else
  return fast_search_node(e, b, rule, key, at);
#endif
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

TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key, FileControlBlock& member,
                     DescentFinger* finger) {
  Engine& e = pool.e;
  const KeyRule rule = key_rule_of(member.header);
  const auto key_length = static_cast<std::size_t>(rule.length > 0 ? rule.length : 0);
  const auto get = [&](std::uint32_t position, const TreeCursor&) {
    return get_node(pool, position, member);
  };
  const auto search = [&](NodeBuffer& b, NodePlace& at) {
    return search_node(e, b, rule, key, at);
  };
  if (finger == nullptr) {
    return descend(e, member.header.root_node(), TreeCursor{}, get, search, record_nothing);
  }

  TreeCursor start;
  std::uint32_t position = member.header.root_node();
  const std::int16_t covered = covered_depth(*finger, member, rule, key);
  if (covered > 0) {
    start.depth = covered;
    std::copy(finger->path + 1, finger->path + covered + 1, start.path + 1);
    start.place = finger->place[covered];
    position = finger->child[covered];
  }
#ifdef QVAULT_SHADOW_SEARCH
  // The descent from the root over copies of the held nodes, before this one moves any cursor.
  TreeCursor want;
  NodeBuffer want_leaf{};
  const reference::HeldDescent held =
      covered > 0
          ? reference::find_leaf_in_held_nodes(pool, key, member, finger->depth, want, want_leaf)
          : reference::HeldDescent::kNotHeld;
#endif
  // The levels below `covered` are recorded anew.
  const auto record = [&](NodeBuffer& b, std::int16_t r, const TreeCursor& cursor,
                          std::uint32_t child) {
    // The entry's key is the child's high key; the cursor is on the entry already, so reading
    // it moves nothing.
    const std::int16_t d = cursor.depth;
    std::memcpy(finger->high_key[d], entry_key(e, b, r), key_length);
    finger->path[d] = cursor.path[d];
    finger->child[d] = child;
    finger->place[d] = cursor.place;
  };
  const TreeCursor cursor = descend(e, position, start, get, search, record);
  if (cursor.leaf == nullptr || rule.order == CompareRule::kNone) {
    forget(*finger);
    return cursor;
  }
  finger->file = member.file_number;
  finger->root = member.header.root_node();
  finger->logical_end = host_block(member).header.logical_end();
  finger->depth = cursor.depth;
  std::memcpy(finger->last_key, key, key_length);
#ifdef QVAULT_SHADOW_SEARCH
  if (held != reference::HeldDescent::kNotHeld &&
      !same_descent(cursor, *finger, held, want, want_leaf)) {
    std::abort();
  }
#endif
  return cursor;
}

namespace reference {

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

TreeCursor find_leaf(NodePool& pool, const std::uint8_t* key, FileControlBlock& member) {
  const KeyRule rule = key_rule_of(member.header);
  return descend(
      pool.e, member.header.root_node(), TreeCursor{},
      [&](std::uint32_t position, const TreeCursor&) { return get_node(pool, position, member); },
      [&](NodeBuffer& b, NodePlace& at) {
        return reference::search_node(pool.e, b, rule, key, at);
      },
      record_nothing);
}

HeldDescent find_leaf_in_held_nodes(NodePool& pool, const std::uint8_t* key,
                                    FileControlBlock& member, std::int16_t branch_levels,
                                    TreeCursor& cursor, NodeBuffer& leaf) {
  Engine& e = pool.e;
  const KeyRule rule = key_rule_of(member.header);
  // The first node asked for at the depth of the leaves is where the descent reaches them.
  std::uint32_t leaf_start = 0;
  // A copy of the buffer that holds a node, found without get_node: nothing of the pool changes.
  const auto get = [&](std::uint32_t position, const TreeCursor& at) {
    if (position == 0) fatal_error(e, kFatalNodeAtZero);
    if (at.depth == branch_levels && leaf_start == 0) leaf_start = position;
    for (int i = 0; i < pool.buffer_count; ++i) {
      const NodeBuffer& b = pool.buffers[i];
      if (b.node_position == position && b.node_file == member.file_number) {
        leaf = b;
        return NodeResult{&leaf};
      }
    }
    return NodeResult{};
  };
  cursor = descend(
      e, member.header.root_node(), TreeCursor{}, get,
      [&](NodeBuffer& b, NodePlace& at) { return reference::search_node(e, b, rule, key, at); },
      record_nothing);
  if (cursor.leaf != nullptr) {
    cursor.leaf = nullptr;
    return HeldDescent::kAllHeld;
  }
  if (leaf_start == 0) return HeldDescent::kNotHeld;
  leaf.node_position = leaf_start;
  return HeldDescent::kBranchesHeld;
}

}  // namespace reference
}  // namespace qv
