// rebuild/key_loader.h: loading one freshly created, empty index (host or member) with the key of
// every active record of its data file, batch by batch through the run's work area, and the two
// record readers it uses. The batch layout is rebuild/batch_area.h; sorting and insertion are
// rebuild/batch_insert.h.
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/record_mark.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Fills index n (open, empty) from data file d, which it opens with mode 2 and closes at the end.
// Prints "with Batch Size = %u.\n", the marks of the batches and, when keys were rejected as
// duplicates, the WARNING line. Returns 0 with rebuild_error 0 and rebuild_error_file d, or the
// code of the first failure with rebuild_error and rebuild_error_file set (the data file is then
// left open). Grows r.record_buffer for variable-length records longer than it. Besides the
// codes of the open, the readers, insert_batch and the close: NO_RECORD_BUFFER_ERR (120, file d)
// when the record buffer cannot grow or is shorter than a fixed-length record, DATA_LINE_ERR
// (106, file d) for a fixed-length data file with record length 0, KEY_LENGTH_ERR (45, file n)
// for a key length outside 0 to 32, BAD_MARK_ERR (123, file d) for a mark of no known kind or an
// active record longer than its area.
// REQUIRES: r.work_area holds kWorkAreaSize bytes; r.record_buffer holds at least the data
// file's record_length bytes (the driver sizes it from the data file line).
[[nodiscard]] Status load_keys(NodePool& pool, RebuildContext& r, std::int16_t n, std::int16_t d,
                               const char* data_file_name);

// Reads the fixed-length record at p of file f into buffer (record_length bytes). Returns 0, or
// RECORD_AT_ZERO_ERR (29, p is 0), BEYOND_END_ERR (30, p beyond logical_end; p equal to it is
// accepted), NO_BUFFER_ERR (33, no buffer), a code of access_file or of the transfer; the code is
// also left in engine_error.
[[nodiscard]] Status read_fixed_record(Engine& e, std::int16_t f, std::uint32_t p,
                                       std::uint8_t* buffer);

// Reads the variable-length record at data position p of file f into buffer (size bytes). Returns
// 0, or RECORD_AT_ZERO_ERR (29, p is 0), NO_BUFFER_ERR (33, no buffer), BAD_MARK_ERR (123,
// damaged mark), RECORD_TOO_LONG_ERR (153, used_length above size), EMPTY_RECORD_ERR (154,
// used_length 0), NOT_A_RECORD_ERR (158, the area is no record), a code of access_file,
// read_record_mark or the transfer; the code is also left in engine_error.
[[nodiscard]] Status read_variable_record(Engine& e, std::int16_t f, std::uint32_t p,
                                          std::uint8_t* buffer, std::uint16_t size);
// The same, for a record whose mark the caller has just read at p (`mark`): every check and
// code of read_variable_record, on that mark, without reading it again.
[[nodiscard]] Status read_marked_record(Engine& e, std::int16_t f, std::uint32_t p,
                                        const RecordMark& mark, std::uint8_t* buffer,
                                        std::uint16_t size);

}  // namespace qv
