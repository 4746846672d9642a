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
std::uint16_t rank_buffer_stamps(Engine& e) {
  return rank_stamps(e.buffer_count,
                     [&](int i) -> std::uint16_t& { return e.node_buffers[i].use_stamp; });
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
  return (key * 2654435761u) >> (32 - Engine::kNodeHintBits);
}

// The scan of the pool in array order for the buffer holding the node, or nullptr. Four buffers
// are passed over at a time while none of them can be the one sought.
NodeBuffer* scan_pool(Engine& e, std::uint32_t position, std::int16_t file) {
  NodeBuffer* const buffers = e.node_buffers;
  NodeBuffer* const end = buffers + (e.buffer_count > 0 ? e.buffer_count : 0);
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
std::uint8_t* own_image(Engine& e, const NodeBuffer& buffer) {
  const auto index = static_cast<std::size_t>(&buffer - e.node_buffers);
  return e.node_image_area + index * node_image_stride(e);
}

}  // namespace

// Loans. A buffer may hold its node in the platform's own copy of it (a cached block) instead
// of its image in the pool: the node is then read and written without a copy. Everything else
// is as with its own image: the header lives in `header`, the bytes reach the file by
// write_node, and the bytes behind the entries are what the memory held before. So before a
// buffer's memory goes back, the bytes are copied into its own image when a later use may see
// them (a new node keeps the bytes of the buffer's last node; so does a freed buffer).
void settle_buffer(Engine& e, NodeBuffer& buffer, bool keep_bytes) {
  std::uint8_t* own = own_image(e, buffer);
  if (buffer.image == own) return;
  if (keep_bytes) std::memcpy(own, buffer.image, node_image_stride(e));
  FileControlBlock& host = host_block(e.file_blocks[buffer.node_file]);
  return_lent(e, host, buffer.node_position);
  buffer.image = own;
  buffer.body = own + kNodeHeaderSize;
}

NodeBuffer* get_node(Engine& e, std::uint32_t position, FileControlBlock& member) {
  if (position == 0) fatal_error(e, kFatalNodeAtZero);
  // Every descent passes through here for each level. The candidate for reuse is chosen by
  // stamps alone (ties to the earlier buffer): a free buffer is not preferred, and never-used
  // buffers (stamp 0) come first.
  const std::int16_t file = member.file_number;
  NodeBuffer* const buffers = e.node_buffers;
  const int count = e.buffer_count;
  // The hint names the buffer where the pool last put this node. Checked against the buffer, it
  // is the scan's answer: no two buffers hold the same node. Otherwise the scan decides.
  const std::int16_t hint = e.node_hints[hint_slot(file, position)];
  NodeBuffer* found = nullptr;
  if (hint >= 0 && hint < count && buffers[hint].node_position == position &&
      buffers[hint].node_file == file) {
    found = &buffers[hint];
#ifdef QVAULT_CHECK_POOL_HINTS
    if (scan_pool(e, position, file) != found) std::abort();
#endif
  } else {
    // Most likely not in the pool: the node's bytes are asked for while the pool is searched.
    prefetch_bytes(e, host_block(member), position);
    found = scan_pool(e, position, file);
  }
  if (found != nullptr) {
    stamp_buffer(e, *found);
    return found;
  }
  NodeBuffer* const candidate = least_recently_used(buffers, count);
  NodeBuffer* buffer = take_buffer(e, candidate);
  if (buffer == nullptr) return nullptr;
  if (load_node(e, *buffer, position, member) != kOk) return nullptr;
  return buffer;
}

NodeBuffer* take_buffer(Engine& e, NodeBuffer* candidate) {
  if (candidate == nullptr) candidate = least_recently_used(e.node_buffers, e.buffer_count);
  if (candidate->dirty == kNodeDirty && write_node(e, *candidate) != kOk) return nullptr;
  return candidate;
}

Status load_node(Engine& e, NodeBuffer& buffer, std::uint32_t position, FileControlBlock& member) {
  // Whatever the buffer held goes: a read overwrites the node's bytes.
  settle_buffer(e, buffer, false);
  const FileHeader& m = member.header;
  buffer.node_position = position;
  buffer.node_file = member.file_number;
  remember_node(e, buffer);
  buffer.dirty = kNodeClean;
  buffer.key_length = m.key_length();
  buffer.compression = static_cast<std::int16_t>(m.key_type() & kCompressionBits);
  buffer.cursor_offset = 0;
  buffer.cursor_length = 0;
  buffer.cursor_index = 0;
  stamp_buffer(e, buffer);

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
  const bool duplicates = m.duplicate_flag() == 1;
  if (buffer.header.leaf_flag == 1) {
    buffer.max_keys = m.leaf_max_keys();
    buffer.byte_limit = m.leaf_byte_limit();
    buffer.entry_format = duplicates ? 0 : 1;
  } else {
    buffer.max_keys = m.branch_max_keys();
    buffer.byte_limit = m.branch_byte_limit();
    buffer.entry_format = duplicates ? 3 : 1;
  }
  return kOk;
}

void remember_node(Engine& e, const NodeBuffer& buffer) {
  e.node_hints[hint_slot(buffer.node_file, buffer.node_position)] =
      static_cast<std::int16_t>(&buffer - e.node_buffers);
}

Status write_node(Engine& e, NodeBuffer& buffer) {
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

void stamp_buffer(Engine& e, NodeBuffer& buffer) {
  e.buffer_use_counter = static_cast<std::uint16_t>(e.buffer_use_counter + 1);
  if (e.buffer_use_counter == 0) {
    std::uint16_t m = 0xFFFF;
    for (int i = 0; i < e.buffer_count; ++i) {
      const std::uint16_t s = e.node_buffers[i].use_stamp;
      if (s != 0 && s < m) m = s;
    }
    if (m > 1) {
      const auto d = static_cast<std::uint16_t>(m - 1);
      for (int i = 0; i < e.buffer_count; ++i) {
        NodeBuffer& b = e.node_buffers[i];
        if (b.use_stamp != 0) b.use_stamp = static_cast<std::uint16_t>(b.use_stamp - d);
      }
      e.buffer_use_counter = static_cast<std::uint16_t>(0xFFFF - d + 1);
    } else {
      // A buffer still stamped 1 leaves no room to shift: the counter would wrap to 0 and the
      // buffer being stamped would look never used, the first to be taken, even from under a
      // split. Renumber the used buffers by rank instead (order kept, from 1) and go on above.
      e.buffer_use_counter = static_cast<std::uint16_t>(rank_buffer_stamps(e) + 1);
    }
  }
  buffer.use_stamp = e.buffer_use_counter;
}

Status mark_dirty(Engine& e, NodeBuffer& buffer, std::int16_t count) {
  if (count < 0) fatal_error(e, kFatalNegativeKeyCount);
  stamp_buffer(e, buffer);
  buffer.dirty = kNodeDirty;
  buffer.header.key_count = count;
  return kOk;
}

Status release_file_nodes(Engine& e, FileControlBlock& host) {
  const int first = host.file_number;
  const int last = first + member_span(e, host);
  for (int i = 0; i < e.buffer_count; ++i) {
    NodeBuffer& b = e.node_buffers[i];
    if (b.node_file < first || b.node_file > last) continue;
    if (b.dirty == kNodeDirty) {
      // Invariant: a node is changed only while its file's update_flag is set.
      if (host.header.update_flag() == kUpdateFlagClean) fatal_error(e, kFatalDirtyNodeOfCleanFile);
      if (auto rc = write_node(e, b); rc != kOk) return rc;
    }
    settle_buffer(e, b, true);
    b.node_file = -1;
  }
  return kOk;
}

}  // namespace qv
