// files/transfer.cc: positioned I/O for engine files and the budget of operating-system handles.
// The only caller of the platform's file operations; the rest of the engine sees file numbers
// and blocks, never handles. Counts and -1 from the platform become error codes here alone.
#include "files/transfer.h"

#include <cstring>

#include "files/file_open.h"
#include "files/use_stamps.h"

namespace qv {
namespace {

bool is_permanent(std::uint16_t mode) { return (mode & kModePermanent) != 0; }

std::ptrdiff_t index_of(const Engine& e, const FileControlBlock& block) {
  return &block - e.file_blocks;
}

// file_name is a fixed 32-byte field; a caller that filled all of it leaves no terminator, and
// such a name must not reach the operating system (it would be read past the field).
bool name_is_terminated(const FileControlBlock& block) {
  return std::memchr(block.file_name, '\0', sizeof block.file_name) != nullptr;
}

// Members still awaiting their definition ('m'), as a mask by ordinal (bit k = member k).
std::uint32_t undefined_members(const Engine& e, const FileControlBlock& host) {
  std::uint32_t mask = 0;
  const std::int16_t members = member_span(e, host);
  for (int k = 1; k <= members; ++k) {
    if ((&host)[k].status == kMemberUndefined) mask |= 1u << k;
  }
  return mask;
}

// Sets the status of the host and its members, except the members of `keep`, which stay 'm': a
// member awaiting its definition must stay out of reach of key operations (access_file refuses
// 'm') and must still be 'm' for its definition, across a virtual close and re-open alike.
void set_file_status(Engine& e, FileControlBlock& host, char status, std::uint32_t keep) {
  const std::int16_t members = member_span(e, host);
  for (int k = 0; k <= members; ++k) {
    (&host)[k].status = (keep & (1u << k)) != 0 ? kMemberUndefined : status;
  }
}

// Renumbers the stamps by rank (files/use_stamps.h) and returns the highest.
std::uint16_t rank_file_stamps(Engine& e) {
  return rank_stamps(e.file_count,
                     [&](int i) -> std::uint16_t& { return e.file_blocks[i].use_stamp; });
}

// Opens (or creates) the block's file under the budget; `budgeted` says whether the handle counts.
std::int16_t obtain_handle(Engine& e, FileControlBlock& block, bool budgeted, bool create) {
  block.current_position = 0;
  block.handle_budgeted = false;
  if (!name_is_terminated(block)) return -1;
  if (budgeted && e.open_handle_count >= kHandleBudget) close_least_recent(e);
  if (create) note_change(e);
  auto attempt = [&] {
    return create ? e.os.create_new(block.file_name) : e.os.open_existing(block.file_name);
  };
  int handle = attempt();
  // Whatever made the open fail (a missing file too), one virtual close and one retry.
  if (handle < 0 && close_least_recent(e) == 1) handle = attempt();
  if (handle < 0) return -1;
  if (budgeted) {
    e.open_handle_count = static_cast<std::int16_t>(e.open_handle_count + 1);
    block.handle_budgeted = true;
  }
  return static_cast<std::int16_t>(handle);
}

}  // namespace

std::int16_t member_span(const Engine& e, const FileControlBlock& host) {
  std::int16_t members = host.header.member_count();
  if (members < 0) return 0;
  if (members > 31) members = 31;
  const std::ptrdiff_t room = e.file_count - 1 - index_of(e, host);
  if (room < members) members = static_cast<std::int16_t>(room < 0 ? 0 : room);
  return members;
}

bool store_file_name(FileControlBlock& block, const char* name) {
  const std::size_t length = strnlen(name, sizeof block.file_name);
  if (length >= sizeof block.file_name) return false;
  std::memset(block.file_name, 0, sizeof block.file_name);
  std::memcpy(block.file_name, name, length);
  return true;
}

Status seek_to(Engine& e, FileControlBlock& block, std::uint32_t position) {
  // The invalid marker is all ones, which is also a position (one the platform refuses). It never
  // counts as a match: a transfer there must reach the seek and fail, not run wherever the handle
  // happens to stand.
  if (position == block.current_position && position != kInvalidPosition) return kOk;
  block.current_position = position;
  if (!e.os.seek(block.handle, position)) {
    block.current_position = kInvalidPosition;
    return SEEK_FAILED_ERR;
  }
  return kOk;
}

Status transfer(Engine& e, Direction direction, FileControlBlock& block, std::uint32_t position,
                void* buffer, std::uint16_t count) {
  if (seek_to(e, block, position) != kOk) {
    return note_failure(e, set_engine_error(e, SEEK_FAILED_ERR), Operation::kSeek, block);
  }
  if (count == 0) count = block.header.record_length();
  if (direction == Direction::kWrite) note_change(e);
  const long moved = direction == Direction::kRead ? e.os.read(block.handle, buffer, count)
                                                   : e.os.write(block.handle, buffer, count);
  if (moved != static_cast<long>(count)) {
    block.current_position = kInvalidPosition;
    const bool reading = direction == Direction::kRead;
    return note_failure(e, set_engine_error(e, reading ? READ_FAILED_ERR : WRITE_FAILED_ERR),
                        reading ? Operation::kRead : Operation::kWrite, block);
  }
  block.current_position += count;
  return kOk;
}

std::uint8_t* borrow_bytes(Engine& e, FileControlBlock& block, std::uint32_t position,
                           std::uint16_t count) {
  std::uint8_t* bytes = e.os.lend(block.handle, position, count);
  if (bytes != nullptr) block.current_position = position + count;
  return bytes;
}

void return_lent(Engine& e, FileControlBlock& block, std::uint32_t position) {
  e.os.give_back(block.handle, position);
}

void prefetch_bytes(Engine& e, FileControlBlock& block, std::uint32_t position) {
  e.os.prefetch(block.handle, position);
}

std::int16_t open_handle(Engine& e, FileControlBlock& block, std::uint16_t mode) {
  return obtain_handle(e, block, !is_permanent(mode), false);
}

std::int16_t create_handle(Engine& e, FileControlBlock& block) {
  return obtain_handle(e, block, !is_permanent(block.header.file_mode()), true);
}

namespace {

// The count falls exactly when it rose for this handle, whatever the header's mode says now.
void unbudget(Engine& e, FileControlBlock& block) {
  if (block.handle_budgeted) {
    e.open_handle_count = static_cast<std::int16_t>(e.open_handle_count - 1);
    block.handle_budgeted = false;
  }
}

}  // namespace

int close_handle(Engine& e, FileControlBlock& block) {
  unbudget(e, block);
  return e.os.close(block.handle) ? 0 : -1;
}

// Nothing is written out here: a platform that holds writes keeps them across the close and the
// open of the same file, and a failed write-out is met by the write or close that needs it.
Status reopen_handle(Engine& e, FileControlBlock& block) {
  // A held write of the file that failed when it was written out is the failure of the write it
  // held: reported as one, the handle left as it is.
  if (e.os.write_failed(block.handle)) {
    return note_failure(e, set_engine_error(e, WRITE_FAILED_ERR), Operation::kWrite, block);
  }
  unbudget(e, block);
  if (!e.os.close_to_reopen(block.handle)) {
    return note_failure(e, set_engine_error(e, REOPEN_AFTER_EXTEND_ERR), Operation::kClose, block);
  }
  // The file is still 'y' while it is without a handle, so a virtual close that the open below
  // runs could choose it and close it from under its caller. A block without a use stamp is never
  // chosen: the stamp is withdrawn for the open and put back afterwards.
  const std::uint16_t stamp = block.use_stamp;
  block.use_stamp = 0;
  block.handle = open_handle(e, block, block.header.file_mode());
  block.use_stamp = stamp;
  if (block.handle < 0) {
    return note_failure(e, set_engine_error(e, REOPEN_AFTER_EXTEND_ERR), Operation::kOpen, block);
  }
  return kOk;
}

std::uint16_t next_use_stamp(Engine& e, FileControlBlock& block) {
  if (is_permanent(host_block(block).header.file_mode())) return 0;
  e.file_use_counter = static_cast<std::uint16_t>(e.file_use_counter + 1);
  if (e.file_use_counter == 0) {
    std::uint16_t m = 0xFFFF;
    for (int i = 0; i < e.file_count; ++i) {
      const FileControlBlock& b = e.file_blocks[i];
      if (b.header.member_number() <= 0 && b.use_stamp != 0 && b.use_stamp < m) m = b.use_stamp;
    }
    if (m > 1) {
      const auto d = static_cast<std::uint16_t>(m - 1);
      for (int i = 0; i < e.file_count; ++i) {
        FileControlBlock& b = e.file_blocks[i];
        if (b.use_stamp != 0) b.use_stamp = static_cast<std::uint16_t>(b.use_stamp - d);
      }
      e.file_use_counter = static_cast<std::uint16_t>(0x10000 - m + 1);
    } else {
      // A stamp of 1 still held leaves no room to shift: the counter would wrap to 0 and hand out
      // "no stamp", which takes the file out of the budget and makes later stamps collide with
      // older ones. Renumber by rank instead (order kept, from 1) and go on above them.
      e.file_use_counter = static_cast<std::uint16_t>(rank_file_stamps(e) + 1);
    }
  }
  block.use_stamp = e.file_use_counter;
  return e.file_use_counter;
}

int close_least_recent(Engine& e) {
  FileControlBlock* victim = nullptr;
  for (int i = 0; i < e.file_count; ++i) {
    FileControlBlock& b = e.file_blocks[i];
    if (b.status != kFileOpen || b.use_stamp == 0 || b.header.member_number() > 0 ||
        is_permanent(b.header.file_mode())) {
      continue;
    }
    if (victim == nullptr || b.use_stamp <= victim->use_stamp) victim = &b;  // ties: later block
  }
  if (victim == nullptr) return 0;
  // The virtual close is invisible to the operation that caused it: close_file's clearing of
  // engine_error, or the code of a close that failed, must not become that operation's outcome.
  const Status saved = e.errors.engine_error;
  const std::uint32_t keep = undefined_members(e, *victim);
  const Status rc = close_file(e, static_cast<std::int16_t>(index_of(e, *victim)));
  e.errors.engine_error = saved;
  if (rc != kOk) return 0;
  victim->use_stamp = 0;
  set_file_status(e, *victim, kFileVirtuallyClosed, keep);
  return 1;
}

FileAccess access_file(Engine& e, std::int16_t file_number) {
  if (e.file_blocks == nullptr) {
    return FileAccess{nullptr, set_engine_error(e, NOT_STARTED_ERR)};
  }
  if (file_number < 0 || file_number >= e.file_count) {
    return FileAccess{nullptr, set_engine_error(e, FILE_NUMBER_RANGE_ERR)};
  }
  FileControlBlock& block = e.file_blocks[file_number];
  switch (block.status) {
    case kFileClosed:
      return FileAccess{nullptr, set_engine_error(e, BLOCK_STATE_ERR)};
    case kFileOpen:
      next_use_stamp(e, block);
      return FileAccess{&block};
    case kFileVirtuallyClosed: {
      // The headers are not read again: the images in memory are current.
      FileControlBlock& host = host_block(block);
      host.use_stamp = 0;
      host.handle = open_handle(e, host, host.header.file_mode());
      if (host.handle < 0) {
        return FileAccess{nullptr, note_failure(e, set_engine_error(e, REOPEN_FAILED_ERR),
                                                Operation::kOpen, host)};
      }
      host.use_stamp = next_use_stamp(e, block);
      set_file_status(e, host, kFileOpen, undefined_members(e, host));
      return FileAccess{&block};
    }
    default:
      fatal_error(e, kFatalBadBlockStatus);
  }
}

}  // namespace qv
