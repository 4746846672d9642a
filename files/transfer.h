// files/transfer.h: positioned I/O for engine files, the budget of operating-system handles and
// the file-number resolver. The only caller of the platform's file operations; the rest of the
// engine sees file numbers and blocks, never handles.
//
// Each handle's position is cached in the block (current_position); a transfer that starts there
// issues no seek. Files opened without mode bit 2 (permanent) count against a budget of 35
// handles: beyond it, and after any failed open, the least recently used budgeted file is closed
// virtually (status 'v') and re-opened by access_file on its next use.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

inline constexpr std::int16_t kHandleBudget = 35;

enum class Direction { kRead, kWrite };

// Moves `count` bytes (0 = the block's record_length) between the block's handle at `position`
// and `buffer`. Returns 0, or SEEK_FAILED_ERR (35, seek refused), READ_FAILED_ERR (36, short
// read), WRITE_FAILED_ERR (37, short write), also left in engine_error; after READ_FAILED_ERR or
// WRITE_FAILED_ERR the cached position is invalid. On success engine_error is left as it was.
[[nodiscard]] Status transfer(Engine& e, Direction direction, FileControlBlock& block,
                              std::uint32_t position, void* buffer, std::uint16_t count);

// The platform's own copy of `count` bytes at `position` of the block's file, lent for use in
// place (Platform::lend), or nullptr: then the caller reads them with transfer. A loan leaves
// the handle where a read of the bytes would; return_lent ends it.
[[nodiscard]] std::uint8_t* borrow_bytes(Engine& e, FileControlBlock& block,
                                         std::uint32_t position, std::uint16_t count);
void return_lent(Engine& e, FileControlBlock& block, std::uint32_t position);
// Tells the platform that the bytes at `position` of the block's file will be needed soon.
void prefetch_bytes(Engine& e, FileControlBlock& block, std::uint32_t position);

// Moves the handle to `position` unless it already stands there. Returns 0 or SEEK_FAILED_ERR
// (35).
[[nodiscard]] Status seek_to(Engine& e, FileControlBlock& block, std::uint32_t position);

// Opens the block's file_name for reading and writing. Mode bit 2 clear: the handle counts
// against the budget (a virtual close first when 35 are held). After a failed open one virtual
// close and one retry. Returns the handle or a negative value; the caller stores it.
[[nodiscard]] std::int16_t open_handle(Engine& e, FileControlBlock& block, std::uint16_t mode);
// As open_handle, but creates the file, which must not exist yet, with owner read and write
// permission (Platform::create_new: nothing is created or written through a symbolic link); the
// permanence test uses the block's own file_mode.
[[nodiscard]] std::int16_t create_handle(Engine& e, FileControlBlock& block);
// Closes the block's handle; 0, or -1 when the operating system refused (the count falls anyway).
int close_handle(Engine& e, FileControlBlock& block);
// Closes and re-opens the block's file (after an extension). Returns 0 or
// REOPEN_AFTER_EXTEND_ERR (49), also in engine_error.
// While it runs, the block is never chosen by the virtual close that a failed open triggers.
[[nodiscard]] Status reopen_handle(Engine& e, FileControlBlock& block);
// Hands the block the next use stamp (renormalising all stamps when the counter wraps, so that
// their order is kept and the new stamp is above all of them); returns it, or 0 (nothing
// stored) for a permanent file.
std::uint16_t next_use_stamp(Engine& e, FileControlBlock& block);
// The virtual close of the least recently used budgeted file; 1 when one was closed, else 0.
// engine_error is left as it was. Members awaiting their definition ('m') stay 'm'.
int close_least_recent(Engine& e);
// The block of an open file number, or the code of why there is none.
struct FileAccess {
  FileControlBlock* block = nullptr;
  Status code = kOk;
};
// The block of an open file number, re-opened if it was virtually closed; no block with
// NOT_STARTED_ERR (47), FILE_NUMBER_RANGE_ERR (22), BLOCK_STATE_ERR (26) or REOPEN_FAILED_ERR
// (38), also left in engine_error. A member still being defined ('m') is fatal
// kFatalBadBlockStatus (222).
[[nodiscard]] FileAccess access_file(Engine& e, std::int16_t file_number);

// Copies `name` into the block's file_name, zero-filling the field. A name longer than 31
// characters does not fit with its terminator: false, and nothing is stored.
[[nodiscard]] bool store_file_name(FileControlBlock& block, const char* name);
// The number of member blocks that follow `host` in the table: its member_count, limited to 0..31
// and to the blocks that exist, so that no loop over a file's blocks leaves the table.
std::int16_t member_span(const Engine& e, const FileControlBlock& host);

}  // namespace qv
