// btree/node_pool.cc: the node buffer pool. Lookup is a linear scan; the buffer reused is the
// least recently used one by 16-bit stamps, renormalised when the counter wraps so that the
// order stays exact. Nodes are written lazily: when their buffer is reused or their file closed.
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

// The buffer with the least stamp, ties to the earlier buffer; the first buffer when there is
// none. A new least stamp is rare once the scan is under way, so four buffers are passed over at
// a time while none of them is below the least found so far.
NodeBuffer* least_recently_used(NodeBuffer* buffers, int count) {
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

// The hint slot of a node: positions are multiples of at least 128.
std::size_t hint_slot(std::int16_t file, std::uint32_t position) {
  const std::uint32_t key = (position >> 7) ^ (static_cast<std::uint32_t>(file) << 22);
  return (key * 2654435761u) >> (32 - NodePool::kNodeHintBits);
}

// The scan of the pool in array order for the buffer holding the node, or nullptr. Four buffers
// are passed over at a time while none of them can be the one sought.
NodeBuffer* scan_pool(NodePool& pool, std::uint32_t position, std::int16_t file) {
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

// The buffer's own image in the pool's image block.
std::uint8_t* own_image(NodePool& pool, const NodeBuffer& buffer) {
  const auto index = static_cast<std::size_t>(&buffer - pool.buffers);
  return pool.image_area + index * node_image_stride(pool.e);
}

}  // namespace

// Loans. A buffer may hold its node in the platform's own copy of it (a cached block) instead
// of its image in the pool: the node is then read and written without a copy. Everything else
// is as with its own image: the header lives in `header`, the bytes reach the file by
// write_node, and the bytes behind the entries are what the memory held before. So before a
// buffer's memory goes back, the bytes are copied into its own image when a later use may see
// them (a new node keeps the bytes of the buffer's last node; so does a freed buffer).
void settle_buffer(NodePool& pool, NodeBuffer& buffer, bool keep_bytes) {
  Engine& e = pool.e;
  std::uint8_t* own = own_image(pool, buffer);
  if (buffer.image == own) return;
  if (keep_bytes) std::memcpy(own, buffer.image, node_image_stride(e));
  FileControlBlock& host = host_block(e.file_blocks[buffer.node_file]);
  return_lent(e, host, buffer.node_position);
  buffer.image = own;
  buffer.body = own + kNodeHeaderSize;
}

NodeResult get_node(NodePool& pool, std::uint32_t position, FileControlBlock& member) {
  Engine& e = pool.e;
  if (position == 0) fatal_error(e, kFatalNodeAtZero);
  // Every descent passes through here for each level. The candidate for reuse is chosen by
  // stamps alone (ties to the earlier buffer): a free buffer is not preferred, and never-used
  // buffers (stamp 0) come first.
  const std::int16_t file = member.file_number;
  NodeBuffer* const buffers = pool.buffers;
  const int count = pool.buffer_count;
  // The hint names the buffer where the pool last put this node. Checked against the buffer, it
  // is the scan's answer: no two buffers hold the same node. Otherwise the scan decides.
  const std::int16_t hint = pool.node_hints[hint_slot(file, position)];
  NodeBuffer* found = nullptr;
  if (hint >= 0 && hint < count && buffers[hint].node_position == position &&
      buffers[hint].node_file == file) {
    found = &buffers[hint];
#ifdef QVAULT_CHECK_POOL_HINTS
    if (scan_pool(pool, position, file) != found) std::abort();
#endif
  } else {
    // Most likely not in the pool: the node's bytes are asked for while the pool is searched.
    prefetch_bytes(e, host_block(member), position);
    found = scan_pool(pool, position, file);
  }
  if (found != nullptr) {
    stamp_buffer(pool, *found);
    return NodeResult{found};
  }
  NodeBuffer* const candidate = least_recently_used(buffers, count);
  const NodeResult taken = take_buffer(pool, candidate);
  if (taken.node == nullptr) return taken;
  if (Status rc = load_node(pool, *taken.node, position, member); rc != kOk) {
    return NodeResult{nullptr, rc};
  }
  return taken;
}

NodeResult take_buffer(NodePool& pool, NodeBuffer* candidate) {
  if (candidate == nullptr) candidate = least_recently_used(pool.buffers, pool.buffer_count);
  if (candidate->dirty == kNodeDirty) {
    if (Status rc = write_node(pool, *candidate); rc != kOk) return NodeResult{nullptr, rc};
  }
  return NodeResult{candidate};
}

Status load_node(NodePool& pool, NodeBuffer& buffer, std::uint32_t position,
                 FileControlBlock& member) {
  Engine& e = pool.e;
  // Whatever the buffer held goes: a read overwrites the node's bytes.
  settle_buffer(pool, buffer, false);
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
  pool.node_hints[hint_slot(buffer.node_file, buffer.node_position)] =
      static_cast<std::int16_t>(&buffer - pool.buffers);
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
    settle_buffer(*this, b, true);
    b.node_file = -1;
  }
  return kOk;
}

Status start_node_pool(NodePool& pool, std::int16_t buffers) {
  Engine& e = pool.e;
  e.errors.engine_error = 0;
  if (buffers < 3) return set_engine_error(e, BAD_START_VALUES_ERR);
  if (pool.buffers != nullptr) return set_engine_error(e, ALREADY_STARTED_ERR);

  auto* records = static_cast<NodeBuffer*>(
      zeroed_alloc(e, static_cast<std::uint16_t>(buffers), sizeof(NodeBuffer)));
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
  pool.buffer_count = 0;
}

}  // namespace qv
