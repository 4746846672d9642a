// files/engine_start.cc: start-up, the zero-filled blocks every allocation comes from, the error
// registers' setters and the fatal stop.
#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "files/engine.h"

namespace qv {

// Sets up and takes down the engine's file table and supplies its memory. start_engine gets the
// table through zeroed_alloc and marks each slot closed; stop_engine gives it back, and a non-null
// e.file_blocks is what counts as started. The error setters return the code they record, so a
// caller can do both in one statement.
void* zeroed_bytes(Engine& e, std::uint32_t bytes) {
  void* block = e.os.allocate(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void* zeroed_alloc(Engine& e, std::uint16_t count, std::uint16_t size) {
  // A zero count or size still asks for one byte, so start_engine with files 0 gets a non-null
  // table and counts as started.
  if (count == 0 || size == 0) {
    count = 1;
    size = 1;
  }
  // Widened before multiplying: even 65535 * 65535 = 4294836225 fits 32 bits, so the limit test
  // sees the true product.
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
  // A note of another code is about a call the step got over (an index that was missing and is
  // created anew), not about this failure.
  if (code == kOk || e.failure.code != code) e.failure = FailureNote{};
  return code;
}

Status note_failure(Engine& e, Status code, Operation operation, Subject subject, const char* name,
                    bool own) {
  FailureNote note;
  note.code = code;
  note.operation = operation;
  note.subject = subject;
  note.os_error = own ? 0 : e.os.last_error();
  if (name != nullptr) {
    const std::size_t length = strnlen(name, sizeof note.name - 1);
    std::memcpy(note.name, name, length);
    note.name[length] = '\0';
  }
  e.failure = note;
  return code;
}

Status note_failure(Engine& e, Status code, Operation operation, FileControlBlock& block,
                    bool own) {
  // The host holds the name and the handle. A header just read and refused may carry any member
  // number: only one that stays inside the table leads back to a host, else the block is its own.
  const std::ptrdiff_t at = e.file_blocks != nullptr ? &block - e.file_blocks : -1;
  const std::int16_t back = block.header.member_number();
  const bool in_table = at >= 0 && at < e.file_count;
  const FileControlBlock& host = in_table && back > 0 && back <= at ? *(&block - back) : block;
  // file_name is a fixed field that a caller may have filled without a terminator.
  char name[kFileNameSize + 1] = {};
  std::memcpy(name, host.file_name, sizeof host.file_name);
  note_failure(e, code, operation, Subject::kEngineFile, name, own);
  if (in_table) e.failure.file = static_cast<std::int16_t>(&host - e.file_blocks);
  return code;
}

void fatal_error(Engine& e, int number) {
  if (e.events != nullptr) e.events->fatal_stop(number);
  print_verdict(e, "\nq-vault fatal error #%d.", number);
  e.os.exit(e.failed_exit_status);
  std::abort();  // Platform::exit never returns; the compiler cannot see that through the call
}

Status start_engine(Engine& e, std::int16_t files, std::int16_t node_sectors) {
  e.header_version_current = kHeaderVersionCurrent;
  e.errors.engine_error = 0;
  // Must precede the cast below, where files -1 would become 65535.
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
  // Null lets start_engine run again.
  e.file_blocks = nullptr;
  e.file_count = 0;
}

}  // namespace qv
