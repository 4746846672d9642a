// tools/check/tree_search.cc: descents and the level-by-level census over cached node images.
// The NodeBuffer of each image is set up as the node layout expects it for the member: entry
// format by node kind and duplicate flag, compression from the key type, the member's limits.
#include "tools/check/tree_search.h"

#include <algorithm>

#include "btree/node_buffer.h"
#include "btree/node_layout.h"
#include "btree/node_pool.h"
#include "keys/compare.h"

namespace qv::check {

TreeSearch::TreeSearch(Engine& e, const FileHeader& member, const TreeLayout& layout,
                       const NodeReader& read)
    : e_(e),
      layout_(layout),
      read_(read),
      capacity_(std::max(kMinimumCachedNodes,
                         kCacheBytes / (std::size_t{layout.node_size} + kNodeSpareBytes))) {
  block_.header = member;
}

NodeBuffer* TreeSearch::load(std::uint32_t position) {
  if (const auto hit = by_position_.find(position); hit != by_position_.end()) {
    Slot& s = slots_[hit->second];
    recent_.splice(recent_.begin(), recent_, s.recency);
    return &s.buffer;
  }
  const std::uint64_t end = std::uint64_t{position} + layout_.node_size;
  if (position < layout_.first_node || end > layout_.file_end ||
      (layout_.aligned && position % layout_.node_size != 0)) {
    return nullptr;
  }
  // A new slot while there is room, else the least recently used one.
  std::size_t index;
  if (slots_.size() < capacity_) {
    index = slots_.size();
    slots_.emplace_back();
    recent_.push_front(index);
    slots_[index].recency = recent_.begin();
  } else {
    index = recent_.back();
    recent_.splice(recent_.begin(), recent_, slots_[index].recency);
    if (slots_[index].filled) by_position_.erase(slots_[index].position);
  }
  Slot& s = slots_[index];
  s.filled = false;
  s.bytes.assign(static_cast<std::size_t>(layout_.node_size) + kNodeSpareBytes, 0);
  if (!read_(position, s.bytes.data())) return nullptr;
  const FileHeader& h = block_.header;
  NodeBuffer& b = s.buffer;
  b = NodeBuffer{};
  b.image = s.bytes.data();
  b.body = s.bytes.data() + kNodeHeaderSize;
  b.node_file = -1;
  b.node_position = position;
  b.header = decode_node_header(s.bytes.data());
  // Invariant: the walk found this tree sound, so leaf_flag is 0 or 1 and the entries decode
  // inside the body; the two cheap checks here only keep a file changed since then out.
  if (b.header.leaf_flag > 1 || b.header.key_count < 0) return nullptr;
  b.key_length = h.key_length();
  b.compression = static_cast<std::int16_t>(h.key_type() & kCompressionBits);
  set_node_kind(b, h, b.header.leaf_flag == 1);
  s.position = position;
  s.filled = true;
  by_position_[position] = index;
  return &b;
}

TreeSearch::Found TreeSearch::find(const std::uint8_t* key, std::uint32_t& pointer) {
  std::uint32_t position = block_.header.root_node();
  if (position == 0) return Found::kNo;
  for (int level = 0; level < kMaxTreeLevels; ++level) {
    NodeBuffer* b = load(position);
    if (b == nullptr) return Found::kUnreadable;
    const std::int16_t count = b->header.key_count;
    // The first entry not below the key: in a branch node its child holds the key if any node
    // does; in a leaf it is the key itself or the key is absent.
    std::int16_t n = 1;
    std::int16_t c = -1;
    for (; n <= count; n = static_cast<std::int16_t>(n + 1)) {
      c = compare_keys(key_rule_of(block_.header), entry_key(e_, *b, n), key);
      if (c >= 0) break;
    }
    if (n > count) return Found::kNo;
    if (b->header.leaf_flag == 1) {
      if (c != 0) return Found::kNo;
      pointer = entry_pointer(e_, *b, n);
      return Found::kYes;
    }
    position = child_pointer(e_, *b, n);
  }
  return Found::kUnreadable;
}

bool TreeSearch::for_each_node(const std::function<void(std::uint32_t position)>& visit) {
  std::uint32_t first = block_.header.root_node();
  // The walk bounded every level by the nodes the file can hold; the same bound keeps this
  // loop finite should the file have changed since.
  const std::uint64_t capacity =
      layout_.file_end <= layout_.first_node || layout_.node_stride == 0
          ? 0
          : (layout_.file_end - layout_.first_node) / layout_.node_stride + 1;
  std::uint64_t seen = 0;
  for (int level = 0; first != 0 && level < kMaxTreeLevels; ++level) {
    std::uint32_t next_first = 0;
    for (std::uint32_t position = first; position != 0;) {
      if (++seen > capacity) return false;
      NodeBuffer* b = load(position);
      if (b == nullptr) return false;
      visit(position);
      if (position == first && b->header.leaf_flag == 0 && b->header.key_count > 0) {
        next_first = child_pointer(e_, *b, 1);
      }
      position = b->header.right_link;
    }
    first = next_first;
  }
  return true;
}

}  // namespace qv::check
