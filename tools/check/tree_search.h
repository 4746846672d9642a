// tools/check/tree_search.h: key look-ups and a node census in a tree that the tree walker has
// found sound. Both read nodes through the walker's reader and layout into a small cache of node
// images of their own (least recently used first out), decode them with the node
// layout and compare keys with compare_keys: memory is fixed whatever the size of the tree.
// REQUIRES for every call: walk_tree reported the same tree sound and complete, so that every
// node a descent can reach has been validated and decoding it stays inside its image.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "btree/node_buffer.h"
#include "files/engine.h"
#include "tools/check/tree_walker.h"

namespace qv::check {

class TreeSearch {
 public:
  // Node images cached: as many as fit in kCacheBytes (at least kMinimumCachedNodes), so that
  // the upper levels of a large tree stay in memory between descents.
  static constexpr std::size_t kCacheBytes = 1 << 20;
  static constexpr std::size_t kMinimumCachedNodes = 4;

  TreeSearch(Engine& e, const FileHeader& member, const TreeLayout& layout, const NodeReader& read);
  TreeSearch(const TreeSearch&) = delete;
  TreeSearch& operator=(const TreeSearch&) = delete;

  enum class Found { kYes, kNo, kUnreadable };
  // Looks up `key` (key_length bytes) by a descent from the root; kYes leaves the entry's record
  // position in `pointer`.
  Found find(const std::uint8_t* key, std::uint32_t& pointer);

  // Calls visit(position) for every node, level by level from the root along the right links.
  // False when a node could not be read again.
  bool for_each_node(const std::function<void(std::uint32_t position)>& visit);

 private:
  struct Slot {
    std::vector<std::uint8_t> bytes;
    NodeBuffer buffer{};
    std::uint32_t position = 0;
    bool filled = false;                       // holds the node at `position`
    std::list<std::size_t>::iterator recency;  // this slot's place in recent_
  };
  NodeBuffer* load(std::uint32_t position);

  Engine& e_;
  FileControlBlock block_{};  // the member's header, for compare_keys
  TreeLayout layout_;
  const NodeReader& read_;
  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::list<std::size_t> recent_;  // slot indexes, most recently used first
  std::unordered_map<std::uint32_t, std::size_t> by_position_;
};

}  // namespace qv::check
