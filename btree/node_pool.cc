// btree/node_pool.cc: the node buffer pool. The buffer reused is the least recently used one by
// 16-bit stamps, renormalised when the counter wraps so that the order stays exact; a list of the
// buffers in that order gives it without looking at the stamps, and an index of the nodes held
// finds a node's buffer without a scan. Nodes are written lazily: when their buffer is reused or
// their file closed.
// A node belongs to one member (its node_member byte) but lives in the host's file, read and
// written through the host's handle in the host's node_size.
#include "btree/node_pool.h"

#include <cstdlib>
#include <cstring>

#include "files/transfer.h"
#include "files/use_stamps.h"

namespace qv {
namespace {

// Renumbers the stamps by rank (files/use_stamps.h) and returns the highest.
std::uint16_t rank_buffer_stamps(NodePool& pool) {
  return rank_stamps(pool.buffer_count,
                     [&](int i) -> std::uint16_t& { return pool.buffers[i].use_stamp; });
}

// The rule the recency order follows, and the sanitizer build's check of it: the buffer with the
// least stamp, ties to the earlier buffer; the first buffer when there is none. A new least stamp
// is rare once the scan is under way, so four buffers are passed over at a time while none of
// them is below the least found so far.
[[maybe_unused]] NodeBuffer* least_recently_used(NodeBuffer* buffers, int count) {
  NodeBuffer* candidate = &buffers[0];
  if (count < 1) return candidate;
  std::uint16_t least = candidate->use_stamp;
  NodeBuffer* const end = buffers + count;
  for (NodeBuffer* b = buffers + 1;;) {
    while (end - b >= 4 && b[0].use_stamp >= least && b[1].use_stamp >= least &&
           b[2].use_stamp >= least && b[3].use_stamp >= least) {
      b += 4;
    }
    if (b == end) break;
    if (b->use_stamp < least) {
      least = b->use_stamp;
      candidate = b;
    }
    ++b;
  }
  return candidate;
}

// The lookup the node index answers, and the sanitizer build's check of it: the scan of the pool
// in array order for the buffer holding the node, or nullptr. Four buffers are passed over at a
// time while none of them can be the one sought.
[[maybe_unused]] NodeBuffer* scan_pool(NodePool& pool, std::uint32_t position, std::int16_t file) {
  NodeBuffer* const buffers = pool.buffers;
  NodeBuffer* const end = buffers + (pool.buffer_count > 0 ? pool.buffer_count : 0);
  for (NodeBuffer* b = buffers;;) {
    while (end - b >= 4 && b[0].node_position != position && b[1].node_position != position &&
           b[2].node_position != position && b[3].node_position != position) {
      b += 4;
    }
    if (b == end) return nullptr;
    if (b->node_position == position && b->node_file == file) return b;
    ++b;
  }
}

std::int16_t number_of(const NodePool& pool, const NodeBuffer& buffer) {
  return static_cast<std::int16_t>(&buffer - pool.buffers);
}

// The node index: a chained hash table over buffer numbers, two slots a buffer. The nodes of an
// index file lie at multiples of its node size, those of a variable-length data file behind their
// record marks; the multiplications carry every bit of the position and the file into the high
// bits of the key, and the high bits pick the slot.
std::int16_t slot_of(const NodePool& pool, std::int16_t file, std::uint32_t position) {
  const std::uint32_t key =
      (position * 0x9E3779B1u) ^ (static_cast<std::uint32_t>(file) * 0x85EBCA77u);
  return static_cast<std::int16_t>(
      (static_cast<std::uint64_t>(key) * static_cast<std::uint64_t>(pool.slot_count)) >> 32);
}

NodeBuffer* find_held(NodePool& pool, std::int16_t file, std::uint32_t position) {
  for (std::int16_t i = pool.slots[slot_of(pool, file, position)]; i >= 0;
       i = pool.links[i].next_held) {
    NodeBuffer& b = pool.buffers[i];
    if (b.node_position == position && b.node_file == file) return &b;
  }
  return nullptr;
}

// Takes the buffer out of the index, wherever its fields now point.
void unfile(NodePool& pool, std::int16_t i) {
  BufferLinks& l = pool.links[i];
  if (l.slot < 0) return;
  std::int16_t* at = &pool.slots[l.slot];
  while (*at != i) at = &pool.links[*at].next_held;
  *at = l.next_held;
  l.slot = -1;
  l.next_held = -1;
}

// Files the buffer under the node its fields name, first in its slot.
void file_under_node(NodePool& pool, std::int16_t i) {
  const NodeBuffer& b = pool.buffers[i];
  BufferLinks& l = pool.links[i];
  l.slot = slot_of(pool, b.node_file, b.node_position);
  l.next_held = pool.slots[l.slot];
  pool.slots[l.slot] = i;
}

// The recency order: a list over buffer numbers from the oldest to the newest. A buffer moves to
// the newest end when it is stamped, and only then, so the list is in the order of the stamps:
// the counter only rises, and its renormalisation keeps their order (the never-used buffers,
// stamped 0, stay at the front in array order). Its oldest buffer is least_recently_used's.
void unlink_recency(NodePool& pool, std::int16_t i) {
  BufferLinks& l = pool.links[i];
  if (l.older >= 0) {
    pool.links[l.older].newer = l.newer;
  } else {
    pool.oldest = l.newer;
  }
  if (l.newer >= 0) {
    pool.links[l.newer].older = l.older;
  } else {
    pool.newest = l.older;
  }
}

// Puts the buffer behind `after` (-1: at the oldest end).
void link_recency(NodePool& pool, std::int16_t i, std::int16_t after) {
  BufferLinks& l = pool.links[i];
  l.older = after;
  l.newer = after >= 0 ? pool.links[after].newer : pool.oldest;
  if (l.newer >= 0) {
    pool.links[l.newer].older = i;
  } else {
    pool.newest = i;
  }
  if (after >= 0) {
    pool.links[after].newer = i;
  } else {
    pool.oldest = i;
  }
}

// Moves a buffer that is not the newest to the newest end.
void move_to_newest(NodePool& pool, std::int16_t i) {
  unlink_recency(pool, i);
  BufferLinks& l = pool.links[i];
  l.older = pool.newest;
  l.newer = -1;
  pool.links[pool.newest].newer = i;
  pool.newest = i;
}

NodeBuffer* least_recent(NodePool& pool) {
  NodeBuffer* const oldest = &pool.buffers[pool.oldest];
#ifdef QVAULT_CHECK_POOL_HINTS
  if (least_recently_used(pool.buffers, pool.buffer_count) != oldest) std::abort();
#endif
  return oldest;
}

// The buffer's own image in the pool's image block.
std::uint8_t* own_image(NodePool& pool, const NodeBuffer& buffer) {
  const auto index = static_cast<std::size_t>(&buffer - pool.buffers);
  return pool.image_area + index * node_image_stride(pool.e);
}

}  // namespace

// Loans. A buffer may hold its node in the platform's own copy of it (a cached block) instead
// of its image in the pool: the node is then read and written without a copy. Everything else
// is as with its own image: the header lives in `header`, and the bytes reach the file by
// write_node. Nothing of a node's bytes outlives its buffer's next use (a read overwrites them, a
// new node starts as zeros), so the memory goes back without a copy.
void settle_buffer(NodePool& pool, NodeBuffer& buffer) {
  Engine& e = pool.e;
  std::uint8_t* own = own_image(pool, buffer);
  if (buffer.image == own) return;
  FileControlBlock& host = host_block(e.file_blocks[buffer.node_file]);
  return_lent(e, host, buffer.node_position);
  buffer.image = own;
  buffer.body = own + kNodeHeaderSize;
}

NodeResult get_node(NodePool& pool, std::uint32_t position, FileControlBlock& member) {
  Engine& e = pool.e;
  if (position == 0) fatal_error(e, kFatalNodeAtZero);
  // Every descent passes through here for each level. No two buffers hold the same node, so the
  // index's answer is the scan's.
  const std::int16_t file = member.file_number;
  NodeBuffer* const found = find_held(pool, file, position);
#ifdef QVAULT_CHECK_POOL_HINTS
  if (scan_pool(pool, position, file) != found) std::abort();
#endif
  if (found != nullptr) {
    stamp_buffer(pool, *found);
    return NodeResult{found};
  }
  // The node's bytes are asked for while its buffer is made ready. The buffer is chosen by stamps
  // alone (ties to the earlier buffer): a free buffer is not preferred, and never-used buffers
  // (stamp 0) come first.
  prefetch_bytes(e, host_block(member), position);
  const NodeResult taken = take_buffer(pool, nullptr);
  if (taken.node == nullptr) return taken;
  if (Status rc = load_node(pool, *taken.node, position, member); rc != kOk) {
    return NodeResult{nullptr, rc};
  }
  return taken;
}

NodeResult take_buffer(NodePool& pool, NodeBuffer* candidate) {
  if (candidate == nullptr) candidate = least_recent(pool);
  if (candidate->dirty == kNodeDirty) {
    if (Status rc = write_node(pool, *candidate); rc != kOk) return NodeResult{nullptr, rc};
  }
  return NodeResult{candidate};
}

Status load_node(NodePool& pool, NodeBuffer& buffer, std::uint32_t position,
                 FileControlBlock& member) {
  Engine& e = pool.e;
  // Whatever the buffer held goes: a read overwrites the node's bytes.
  settle_buffer(pool, buffer);
  const FileHeader& m = member.header;
  buffer.node_position = position;
  buffer.node_file = member.file_number;
  remember_node(pool, buffer);
  buffer.dirty = kNodeClean;
  buffer.key_length = m.key_length();
  buffer.compression = static_cast<std::int16_t>(m.key_type() & kCompressionBits);
  buffer.cursor_offset = 0;
  buffer.cursor_length = 0;
  buffer.cursor_index = 0;
  stamp_buffer(pool, buffer);

  FileControlBlock& host = host_block(member);
  const std::uint16_t node_size = host.header.node_size();
  // The spare bytes behind a lent node must hold the longest entry an insertion pushes there.
  static_assert(Platform::kLendSpare >= kNodeSpareBytes);
  if (std::uint8_t* lent = borrow_bytes(e, host, position, node_size); lent != nullptr) {
    buffer.image = lent;
    buffer.body = lent + kNodeHeaderSize;
  } else if (auto rc = transfer(e, Direction::kRead, host, position, buffer.image, node_size);
             rc != kOk) {
    // The image is no node now; a free buffer can never be found for this position later.
    buffer.node_file = -1;
    remember_node(pool, buffer);
    return rc;
  }
  buffer.header = decode_node_header(buffer.image);
  if (buffer.header.node_member != member.header.member_number()) {
    fatal_error(e, kFatalReadMemberMismatch);
  }
  // The leaf flag as read stays; the rest of the kind's settings come from the header.
  const std::uint8_t leaf_flag = buffer.header.leaf_flag;
  set_node_kind(buffer, m, leaf_flag == 1);
  buffer.header.leaf_flag = leaf_flag;
  return kOk;
}

void set_node_kind(NodeBuffer& b, const FileHeader& h, bool leaf) {
  const bool duplicates = h.duplicate_flag() == 1;
  b.header.leaf_flag = leaf ? 1 : 0;
  if (leaf) {
    b.max_keys = h.leaf_max_keys();
    b.byte_limit = h.leaf_byte_limit();
    b.entry_format = duplicates ? 0 : 1;
  } else {
    b.max_keys = h.branch_max_keys();
    b.byte_limit = h.branch_byte_limit();
    b.entry_format = duplicates ? 3 : 1;
  }
}

void remember_node(NodePool& pool, const NodeBuffer& buffer) {
  const std::int16_t i = number_of(pool, buffer);
  unfile(pool, i);
  if (buffer.node_file < 0) return;
#ifdef QVAULT_CHECK_POOL_HINTS
  // Invariant: no two buffers hold the same node.
  for (int j = 0; j < pool.buffer_count; ++j) {
    const NodeBuffer& b = pool.buffers[j];
    if (j != i && b.node_file == buffer.node_file && b.node_position == buffer.node_position) {
      std::abort();
    }
  }
#endif
  file_under_node(pool, i);
}

void rebuild_pool_links(NodePool& pool) {
  for (int s = 0; s < pool.slot_count; ++s) pool.slots[s] = -1;
  pool.oldest = -1;
  pool.newest = -1;
  for (int n = 0; n < pool.buffer_count; ++n) {
    const auto i = static_cast<std::int16_t>(n);
    const std::uint16_t stamp = pool.buffers[i].use_stamp;
    // Behind every buffer of a lower or equal stamp: from the newest end, one step for buffers
    // that are already in order.
    std::int16_t after = pool.newest;
    while (after >= 0 && pool.buffers[after].use_stamp > stamp) after = pool.links[after].older;
    link_recency(pool, i, after);
  }
  // From the last buffer to the first, so that a slot lists buffers in array order, as the scan
  // meets them.
  for (int n = pool.buffer_count - 1; n >= 0; --n) {
    const auto i = static_cast<std::int16_t>(n);
    pool.links[i].slot = -1;
    pool.links[i].next_held = -1;
    if (pool.buffers[i].node_file >= 0) file_under_node(pool, i);
  }
}

Status write_node(NodePool& pool, NodeBuffer& buffer) {
  Engine& e = pool.e;
  FileControlBlock& member = e.file_blocks[buffer.node_file];
  FileControlBlock& host = host_block(member);
  if (buffer.header.node_member != member.header.member_number()) {
    fatal_error(e, kFatalWriteMemberMismatch);
  }
  encode_node_header(buffer.header, buffer.image);
  if (auto rc = transfer(e, Direction::kWrite, host, buffer.node_position, buffer.image,
                         host.header.node_size());
      rc != kOk) {
    return rc;  // the buffer stays dirty
  }
  buffer.dirty = kNodeClean;
  return kOk;
}

void stamp_buffer(NodePool& pool, NodeBuffer& buffer) {
  pool.use_counter = static_cast<std::uint16_t>(pool.use_counter + 1);
  if (pool.use_counter == 0) {
    std::uint16_t m = 0xFFFF;
    for (int i = 0; i < pool.buffer_count; ++i) {
      const std::uint16_t s = pool.buffers[i].use_stamp;
      if (s != 0 && s < m) m = s;
    }
    if (m > 1) {
      const auto d = static_cast<std::uint16_t>(m - 1);
      for (int i = 0; i < pool.buffer_count; ++i) {
        NodeBuffer& b = pool.buffers[i];
        if (b.use_stamp != 0) b.use_stamp = static_cast<std::uint16_t>(b.use_stamp - d);
      }
      pool.use_counter = static_cast<std::uint16_t>(0xFFFF - d + 1);
    } else {
      // A buffer still stamped 1 leaves no room to shift: the counter would wrap to 0 and the
      // buffer being stamped would look never used, the first to be taken, even from under a
      // split. Renumber the used buffers by rank instead (order kept, from 1) and go on above.
      pool.use_counter = static_cast<std::uint16_t>(rank_buffer_stamps(pool) + 1);
    }
  }
  buffer.use_stamp = pool.use_counter;
  const std::int16_t i = number_of(pool, buffer);
  if (i != pool.newest) move_to_newest(pool, i);
}

Status mark_dirty(NodePool& pool, NodeBuffer& buffer, std::int16_t count) {
  if (count < 0) fatal_error(pool.e, kFatalNegativeKeyCount);
  stamp_buffer(pool, buffer);
  buffer.dirty = kNodeDirty;
  buffer.header.key_count = count;
  return kOk;
}

Status NodePool::release_file_nodes(FileControlBlock& host) {
  const int first = host.file_number;
  const int last = first + member_span(e, host);
  for (int i = 0; i < buffer_count; ++i) {
    NodeBuffer& b = buffers[i];
    if (b.node_file < first || b.node_file > last) continue;
    if (b.dirty == kNodeDirty) {
      // Invariant: a node is changed only while its file's update_flag is set.
      if (host.header.update_flag() == kUpdateFlagClean) fatal_error(e, kFatalDirtyNodeOfCleanFile);
      if (auto rc = write_node(*this, b); rc != kOk) return rc;
    }
    settle_buffer(*this, b);
    b.node_file = -1;
    remember_node(*this, b);
  }
  return kOk;
}

Status start_node_pool(NodePool& pool, std::int16_t buffers) {
  Engine& e = pool.e;
  e.errors.engine_error = 0;
  if (buffers < 3) return set_engine_error(e, BAD_START_VALUES_ERR);
  if (pool.buffers != nullptr) return set_engine_error(e, ALREADY_STARTED_ERR);

  // A buffer's record, its links and its two index slots, in one block (the start-up makes two
  // allocations, the records and the images). It fits for every buffer count the image rule below
  // accepts: at most 399 buffers, with nodes of one 128-byte sector.
  constexpr std::size_t kBytesPerBuffer =
      sizeof(NodeBuffer) + sizeof(BufferLinks) + 2 * sizeof(std::int16_t);
  constexpr std::size_t kMostBuffers = kMaxZeroedBlock / (128 + kNodeSpareBytesForLimit);
  static_assert(kMostBuffers * kBytesPerBuffer <= kMaxZeroedBlock);
  static_assert(sizeof(NodeBuffer) % alignof(BufferLinks) == 0);
  static_assert(sizeof(BufferLinks) % alignof(std::int16_t) == 0);
  auto* records = static_cast<NodeBuffer*>(
      zeroed_alloc(e, static_cast<std::uint16_t>(buffers), kBytesPerBuffer));
  if (records == nullptr) return set_engine_error(e, NO_ENGINE_MEMORY_ERR);

  // The image block obeys the 65535-byte rule with an image of the node and 36 spare bytes: that
  // figure decides which buffer counts and node sizes start-up accepts, and a parameter file that
  // starts today must go on starting. Computed in 32 bits so that large node sectors cannot wrap
  // it into a small block. Each image then gets 38 spare bytes, room for the longest entry that
  // an insertion can push past a full body, so the block may exceed 65535 by 2 bytes per buffer.
  const std::uint32_t limit_image =
      pool_node_size(e) + static_cast<std::uint32_t>(kNodeSpareBytesForLimit);
  const std::uint32_t stride = node_image_stride(e);
  std::uint8_t* images = nullptr;
  if (static_cast<std::uint64_t>(buffers) * limit_image <= kMaxZeroedBlock) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(buffers) * stride;
    images = static_cast<std::uint8_t*>(zeroed_bytes(e, bytes));
  }
  if (images == nullptr) {
    release_block(e, records);
    return set_engine_error(e, NO_ENGINE_MEMORY_ERR);
  }
  pool.buffers = records;
  pool.links = reinterpret_cast<BufferLinks*>(records + buffers);
  pool.slots = reinterpret_cast<std::int16_t*>(pool.links + buffers);
  pool.slot_count = static_cast<std::int16_t>(2 * buffers);
  pool.image_area = images;
  pool.buffer_count = buffers;
  pool.use_counter = 0;
  for (int i = 0; i < buffers; ++i) {
    NodeBuffer& b = pool.buffers[i];
    b.node_file = -1;
    b.dirty = kNodeClean;
    b.use_stamp = 0;
    b.image = pool.image_area + static_cast<std::size_t>(i) * stride;
    b.body = b.image + kNodeHeaderSize;
  }
  // Every buffer free and never used: the order is the array's, the index empty.
  rebuild_pool_links(pool);
  e.node_cache = &pool;
  return kOk;
}

Status start_engine_and_pool(NodePool& pool, std::int16_t buffers, std::int16_t files,
                             std::int16_t node_sectors) {
  if (Status rc = start_engine(pool.e, files, node_sectors); rc != kOk) return rc;
  // A failed start leaves nothing started.
  if (Status rc = start_node_pool(pool, buffers); rc != kOk) {
    stop_engine(pool.e);
    return rc;
  }
  return kOk;
}

void stop_node_pool(NodePool& pool) {
  Engine& e = pool.e;
  if (e.node_cache == &pool) e.node_cache = nullptr;
  release_block(e, pool.image_area);
  release_block(e, pool.buffers);
  pool.image_area = nullptr;
  pool.buffers = nullptr;
  pool.links = nullptr;
  pool.slots = nullptr;
  pool.slot_count = 0;
  pool.oldest = -1;
  pool.newest = -1;
  pool.buffer_count = 0;
}

}  // namespace qv
