// btree/node_pool.h: the pool of node buffers. Every index node the engine reads or changes is
// held in one of buffer_count buffers; a node is read on first request, kept while used, and
// written back only when its buffer is taken for another node or its file is closed. The buffer
// taken is always the least recently used one (by 16-bit stamps, renormalised on wrap).
// Nodes live in the host's file: reads and writes use the host's handle and node_size.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// The buffer holding the node at `position` of `member` (read if not held), or nullptr with the
// cause in engine_error. Position 0 is fatal 237.
[[nodiscard]] NodeBuffer* get_node(Engine& e, std::uint32_t position, FileControlBlock& member);
// A buffer ready for reuse (the candidate, or the least recently used one when none is given),
// written back first if dirty; nullptr when that write fails.
[[nodiscard]] NodeBuffer* take_buffer(Engine& e, NodeBuffer* candidate);
// Reads the node at `position` of `member` into the buffer. Returns 0 or the read's code; after a
// failed read the buffer is free.
[[nodiscard]] Status load_node(Engine& e, NodeBuffer& buffer, std::uint32_t position,
                               FileControlBlock& member);
// Writes the buffer's node (header first copied into the image). Returns 0 or the write's code.
[[nodiscard]] Status write_node(Engine& e, NodeBuffer& buffer);
void stamp_buffer(Engine& e, NodeBuffer& buffer);
// Records a change: restamps, marks dirty, sets key_count. A negative count is fatal 216.
Status mark_dirty(Engine& e, NodeBuffer& buffer, std::int16_t count);
// Records where a buffer that now holds a node (node_file, node_position) is, for get_node.
void remember_node(Engine& e, const NodeBuffer& buffer);
// Gives back the platform's memory that the buffer holds its node in, if it does (see
// node_pool.cc), copying the bytes into the buffer's own image first when `keep_bytes`.
void settle_buffer(Engine& e, NodeBuffer& buffer, bool keep_bytes);
// Writes every dirty buffer of the host and its members and frees all their buffers.
// Returns 0 or the first failed write's code. A dirty buffer of a file whose update_flag is 0
// is fatal 206.
[[nodiscard]] Status release_file_nodes(Engine& e, FileControlBlock& host);

}  // namespace qv
