// files/engine_start.cc: start-up, the zero-filled blocks every allocation comes from, the error
// registers' setters and the fatal stop.
#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "files/engine.h"

namespace qv {
namespace {

constexpr std::uint32_t kMaxBlockSize = 65535;

void* zeroed_bytes(Engine& e, std::uint32_t bytes) {
  void* block = e.os.allocate(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

}  // namespace

void* zeroed_alloc(Engine& e, std::uint16_t count, std::uint16_t size) {
  if (count == 0 || size == 0) {
    count = 1;
    size = 1;
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(count) * size;
  if (bytes > kMaxBlockSize) return nullptr;
  return zeroed_bytes(e, bytes);
}

void release_block(Engine& e, void* block) {
  if (block != nullptr) e.os.release(block);
}

Status set_engine_error(Engine& e, Status code) {
  e.errors.engine_error = code;
  return code;
}

Status set_parameter_error(Engine& e, Status code, std::int16_t file) {
  e.errors.parameter_error = code;
  e.errors.parameter_error_file = file;
  return code;
}

Status set_rebuild_error(Engine& e, Status code, std::int16_t file) {
  e.errors.rebuild_error = code;
  e.errors.rebuild_error_file = file;
  return code;
}

void fatal_error(Engine& e, int number) {
  print(e, "\nq-vault fatal error #%d.", number);
  e.os.exit(0);
  std::abort();  // Platform::exit never returns; the compiler cannot see that through the call
}

Status start_engine(Engine& e, std::int16_t buffers, std::int16_t files,
                    std::int16_t node_sectors) {
  e.header_version_current = kHeaderVersionCurrent;
  e.errors.engine_error = 0;
  if (buffers < 3 || node_sectors < 1 || files < 0) {
    return set_engine_error(e, BAD_START_VALUES_ERR);
  }
  if (e.file_blocks != nullptr) return set_engine_error(e, ALREADY_STARTED_ERR);

  auto* pool = static_cast<NodeBuffer*>(
      zeroed_alloc(e, static_cast<std::uint16_t>(buffers), sizeof(NodeBuffer)));
  if (pool == nullptr) return set_engine_error(e, NO_ENGINE_MEMORY_ERR);
  e.node_buffers = pool;

  auto* blocks = static_cast<FileControlBlock*>(
      zeroed_alloc(e, static_cast<std::uint16_t>(files), sizeof(FileControlBlock)));
  if (blocks == nullptr) {
    release_block(e, e.node_buffers);
    e.node_buffers = nullptr;
    return set_engine_error(e, NO_ENGINE_MEMORY_ERR);
  }
  e.file_blocks = blocks;

  // The image block obeys the 65535-byte rule with an image of the node and 36 spare bytes: that
  // figure decides which buffer counts and node sizes start-up accepts, and a parameter file that
  // starts today must go on starting. Computed in 32 bits so that large node sectors cannot wrap
  // it into a small block. Each image then gets 38 spare bytes, room for the longest entry that
  // an insertion can push past a full body, so the block may exceed 65535 by 2 bytes per buffer.
  const std::uint32_t limit_image =
      node_size_of(node_sectors) + static_cast<std::uint32_t>(kNodeSpareBytesForLimit);
  const std::uint32_t stride =
      node_size_of(node_sectors) + static_cast<std::uint32_t>(kNodeSpareBytes);
  std::uint8_t* images = nullptr;
  if (static_cast<std::uint64_t>(buffers) * limit_image <= kMaxBlockSize) {
    images =
        static_cast<std::uint8_t*>(zeroed_bytes(e, static_cast<std::uint32_t>(buffers) * stride));
  }
  if (images == nullptr) {
    release_block(e, e.file_blocks);
    e.file_blocks = nullptr;
    release_block(e, e.node_buffers);
    e.node_buffers = nullptr;
    return set_engine_error(e, NO_ENGINE_MEMORY_ERR);
  }
  e.node_image_area = images;

  e.buffer_count = buffers;
  e.file_count = files;
  e.node_sectors = node_sectors;
  e.search.descent_path[0] = 0;
  e.open_handle_count = 0;
  e.file_use_counter = 0;
  e.buffer_use_counter = 0;

  for (int i = 0; i < buffers; ++i) {
    NodeBuffer& b = e.node_buffers[i];
    b.node_file = -1;
    b.dirty = kNodeClean;
    b.use_stamp = 0;
    b.image = e.node_image_area + static_cast<std::size_t>(i) * stride;
    b.body = b.image + kNodeHeaderSize;
  }
  for (int i = 0; i < files; ++i) {
    e.file_blocks[i].use_stamp = 0;
    e.file_blocks[i].status = kFileClosed;
  }
  return kOk;
}

}  // namespace qv
