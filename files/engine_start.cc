// files/engine_start.cc: start-up, the zero-filled blocks every allocation comes from, the error
// registers' setters and the fatal stop.
#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "files/engine.h"

namespace qv {

void* zeroed_bytes(Engine& e, std::uint32_t bytes) {
  void* block = e.os.allocate(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void* zeroed_alloc(Engine& e, std::uint16_t count, std::uint16_t size) {
  if (count == 0 || size == 0) {
    count = 1;
    size = 1;
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(count) * size;
  if (bytes > kMaxZeroedBlock) return nullptr;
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
  if (e.events != nullptr) e.events->fatal_stop(number);
  print_verdict(e, "\nq-vault fatal error #%d.", number);
  e.os.exit(0);
  std::abort();  // Platform::exit never returns; the compiler cannot see that through the call
}

Status start_engine(Engine& e, std::int16_t files, std::int16_t node_sectors) {
  e.header_version_current = kHeaderVersionCurrent;
  e.errors.engine_error = 0;
  if (node_sectors < 1 || files < 0) return set_engine_error(e, BAD_START_VALUES_ERR);
  if (e.file_blocks != nullptr) return set_engine_error(e, ALREADY_STARTED_ERR);

  auto* blocks = static_cast<FileControlBlock*>(
      zeroed_alloc(e, static_cast<std::uint16_t>(files), sizeof(FileControlBlock)));
  if (blocks == nullptr) return set_engine_error(e, NO_ENGINE_MEMORY_ERR);
  e.file_blocks = blocks;
  e.file_count = files;
  e.node_sectors = node_sectors;
  e.open_handle_count = 0;
  e.file_use_counter = 0;
  for (int i = 0; i < files; ++i) {
    e.file_blocks[i].use_stamp = 0;
    e.file_blocks[i].status = kFileClosed;
  }
  return kOk;
}

void stop_engine(Engine& e) {
  release_block(e, e.file_blocks);
  e.file_blocks = nullptr;
  e.file_count = 0;
}

}  // namespace qv
