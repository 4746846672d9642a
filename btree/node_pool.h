// btree/node_pool.h: the pool of node buffers. Every index node the engine reads or changes is
// held in one of buffer_count buffers; a node is read on first request, kept while used, and
// written back only when its buffer is taken for another node or its file is closed. The buffer
// taken is always the least recently used one (by 16-bit stamps, renormalised on wrap), which a
// recency order names at once; a node index finds the buffer holding a node.
// Nodes live in the host's file: reads and writes use the host's handle and node_size.
#pragma once

#include <cstdint>

#include "btree/node_buffer.h"
#include "files/engine.h"

namespace qv {

// A buffer's place in the pool's recency order and in its node index (node_pool.cc), by buffer
// number; -1 = none.
struct BufferLinks {
  std::int16_t older;      // the buffer used before it, or -1 for the least recently used
  std::int16_t newer;      // the buffer used after it, or -1 for the most recently used
  std::int16_t slot;       // the index slot it is filed under; -1 = it holds no node
  std::int16_t next_held;  // the next buffer filed under the same slot
};

// The pool, over the engine's file table. One per engine: start_node_pool registers it as the
// engine's node cache, so that close_file writes a file's nodes back before the handle goes.
struct NodePool final : NodeCache {
  explicit NodePool(Engine& engine) : e(engine) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Writes every dirty buffer of the host and its members and frees all their buffers. Returns 0
  // or the first failed write's code. A dirty buffer of a file whose update_flag is 0 is fatal
  // kFatalDirtyNodeOfCleanFile (206).
  [[nodiscard]] Status release_file_nodes(FileControlBlock& host) override;

  Engine& e;
  NodeBuffer* buffers = nullptr;
  std::int16_t buffer_count = 0;
  std::uint8_t* image_area = nullptr;
  std::uint16_t use_counter = 0;
  // In the block of the buffer records, behind them: each buffer's links, then the slots of the
  // node index (two a buffer), each the first buffer filed under it.
  BufferLinks* links = nullptr;
  std::int16_t* slots = nullptr;
  std::int16_t slot_count = 0;
  // The ends of the recency order: never-used buffers first in array order, then the used ones
  // in the order of their stamps; the oldest is the next buffer taken.
  std::int16_t oldest = -1;
  std::int16_t newest = -1;
};

// Starts the pool once, after the engine's file table (the node size is the engine's): allocates
// the node buffers with their links, and their images (two blocks). Returns 0, or
// NO_ENGINE_MEMORY_ERR (10, no memory), BAD_START_VALUES_ERR (11, fewer than 3 buffers),
// ALREADY_STARTED_ERR (125, already started); the code is also left in engine_error.
[[nodiscard]] Status start_node_pool(NodePool& pool, std::int16_t buffers);
// Starts the engine's file table (start_engine) and then the pool, as a run starts them. Returns
// 0 or the first failure's code; after a failure neither is started.
[[nodiscard]] Status start_engine_and_pool(NodePool& pool, std::int16_t buffers, std::int16_t files,
                                           std::int16_t node_sectors);
// Gives back the buffers and images, without writing anything (the pool can then be started
// again).
void stop_node_pool(NodePool& pool);

// A buffer the pool gives, or why it gives none: the code of the write or the read that failed
// (also left in engine_error, which the output reports for ADDKEY).
struct NodeResult {
  NodeBuffer* node = nullptr;
  Status status = kOk;
};

// Size of one node image in the pool, spare area included.
inline std::uint32_t node_image_stride(const Engine& e) {
  return pool_node_size(e) + kNodeSpareBytes;
}

// The buffer holding the node at `position` of `member` (read if not held), or no buffer with
// the failed write's or read's code. Position 0 is fatal kFatalNodeAtZero (237).
[[nodiscard]] NodeResult get_node(NodePool& pool, std::uint32_t position, FileControlBlock& member);
// A buffer ready for reuse (the candidate, or the least recently used one when none is given),
// written back first if dirty; no buffer, with the write's code, when that write fails.
[[nodiscard]] NodeResult take_buffer(NodePool& pool, NodeBuffer* candidate);
// Reads the node at `position` of `member` into the buffer. Returns 0 or the read's code; after a
// failed read the buffer is free.
[[nodiscard]] Status load_node(NodePool& pool, NodeBuffer& buffer, std::uint32_t position,
                               FileControlBlock& member);
// Writes the buffer's node (header first copied into the image). Returns 0 or the write's code.
[[nodiscard]] Status write_node(NodePool& pool, NodeBuffer& buffer);
void stamp_buffer(NodePool& pool, NodeBuffer& buffer);
// Records a change: restamps, marks dirty, sets key_count. A negative count is fatal
// kFatalNegativeKeyCount (216).
Status mark_dirty(NodePool& pool, NodeBuffer& buffer, std::int16_t count);
// Files a buffer under the node it now holds (node_file, node_position; none when node_file is
// -1) in place of the one it was filed under, for get_node. Every change of a pool buffer's
// node_file or node_position is followed by it.
void remember_node(NodePool& pool, const NodeBuffer& buffer);
// Derives the node index and the recency order afresh from the buffers' node_file, node_position
// and use_stamp (the least stamp first, equal stamps in array order): for code that sets those
// fields by hand, such as a test that arranges the pool.
void rebuild_pool_links(NodePool& pool);
// Gives back the platform's memory that the buffer holds its node in, if it does (see
// node_pool.cc); the buffer holds its own image again, with whatever bytes it held.
void settle_buffer(NodePool& pool, NodeBuffer& buffer);
// The settings of a node of the member's leaf or branch kind: leaf_flag, max_keys, byte_limit
// and entry_format, from the member's header.
void set_node_kind(NodeBuffer& b, const FileHeader& member, bool leaf);

}  // namespace qv
