// files/file_open.h: reading and writing file headers, open and close by file number, and the
// update flag that marks a file as being changed. The header format is files/file_header.h.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// Reads the 64-byte header at 0 into the block; for an index (file_type 1) with 1 to 31 members
// whose last block lies inside the table, also the member headers at 64 * k into the following
// blocks. Returns 0 or the transfer's code.
[[nodiscard]] Status read_headers(Engine& e, FileControlBlock& block);
// Writes the host's header and every member header of the file of `block` (any of its blocks).
[[nodiscard]] Status write_headers(Engine& e, FileControlBlock& block);
// Before the first change after an open: sets the host's update_flag to 0xFF and writes the
// headers. Nothing is written when the flag is already set. Returns 0 or the write's code.
[[nodiscard]] Status mark_updated(Engine& e, FileControlBlock& block);
// READ_ONLY_ERR (54, also in engine_error) when the file was opened read-only (mode bit 8),
// else 0.
[[nodiscard]] Status check_read_only(Engine& e, FileControlBlock& block);
// Opens file number n (and its members) by name, checking the headers in a fixed order.
// Returns 0, or OPEN_FAILED_ERR (12), BAD_FILE_TYPE_ERR (13), HEADER_STATE_ERR (14),
// COMPACTED_FILE_ERR (15), FILE_NUMBER_RANGE_ERR (22), MEMBER_ERR (23), SEEK_FAILED_ERR (35),
// READ_FAILED_ERR (36), NODE_SIZE_ERR (40), VERSION_ERR (43), KEY_LENGTH_ERR (45),
// FILE_NUMBER_IN_USE_ERR (46), KEY_TYPE_ERR (52), also in engine_error; a failed open holds no
// handle and leaves every block 'n'. A name of more than 31 characters is refused with
// OPEN_FAILED_ERR before anything is opened.
[[nodiscard]] Status open_file(Engine& e, std::int16_t n, const char* name, std::uint16_t mode);
// Closes a host index or data file: writes its modified nodes, then its headers with
// update_flag 0 when the flag was set, then releases the handle. Returns 0, or
// FILE_NUMBER_RANGE_ERR (22), MEMBER_ERR (23, a member, 'm' included), CLOSE_FAILED_ERR (24),
// BLOCK_STATE_ERR (26), WRITE_FAILED_ERR (37, also when the writes the platform still holds for
// the file cannot be written out) or a transfer's code (also in engine_error).
[[nodiscard]] Status close_file(Engine& e, std::int16_t n);

}  // namespace qv
