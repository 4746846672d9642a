// param/param_file.h: the parameter file: its stream, the readers of its five line kinds, the
// key definition tables they fill and the register of claimed file numbers.
// The file is one stream of whitespace-separated fields; line breaks carry no meaning. Each
// reader scans one line kind in one go, storing each field as it is converted, and accepts the
// line only when every field was converted. A numeric field is an optionally signed decimal
// integer from -32768 to 65535, held in 16 bits (32768 to 65535 as their unsigned bit pattern,
// so record and extension sizes above 32767 work); any other value, or a token that is no
// number, ends the scan at that field. A name field is a run of non-blank bytes of at most 31,
// none of them zero.
// Every reader returns what it refused (param/line_failure.h: the code and the file its report
// names; code 0 when the line was accepted); a refusal is also left in parameter_error /
// parameter_error_file.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "keys/key_definition.h"
#include "param/line_failure.h"
#include "platform/platform.h"

namespace qv {

// The open parameter file. One byte of look-ahead: the byte that ended a number is read again
// by the next field.
struct ParameterStream {
  Platform& os;
  int id;
  int pushed_back = kNothingPushedBack;
  static constexpr int kNothingPushedBack = -2;
};

// What the readers keep from one line to the next of a parameter file: the data file count of
// the start-up line, the register of claimed file numbers and the key definitions. The rebuild's
// context is one (rebuild/rebuild_context.h); the checker reads into one of its own.
struct ParameterTables {
  std::int16_t data_file_count = 0;
  std::int16_t file_number_taken[kMaxFileNumbers] = {};
  KeyDefinitions keys;
};

// The start-up line (its fourth field, the data file count, goes to ParameterTables).
struct StartLine {
  std::int16_t buffer_count = 0;
  std::int16_t key_file_count = 0;
  std::int16_t node_sectors = 0;
};

struct DataFileLine {
  std::int16_t data_file_number = 0;
  char data_file_name[kFileNameSize] = {};
  std::int16_t record_length = 0;  // compared unsigned
  std::int16_t extension_size = 0;
  std::int16_t file_mode = 0;  // bit 4: variable-length data file
  std::int16_t key_count = 0;  // key positions: index files and their members
};

struct IndexLine {
  std::int16_t key_number = 0;
  char index_file_name[kFileNameSize] = {};
  std::int16_t key_length = 0;
  std::int16_t key_type = 0;
  std::int16_t duplicate_flag = 0;  // held as its low 8 bits: the value the header stores
  std::int16_t member_count = 0;
  std::int16_t extension_size = 0;
  std::int16_t file_mode = 0;
  std::int16_t null_key_flag = 0;
  std::int16_t null_key_char = 0;
  std::int16_t segment_count = 0;
};

struct MemberLine {
  std::int16_t key_number = 0;
  std::int16_t key_length = 0;
  std::int16_t key_type = 0;
  std::int16_t duplicate_flag = 0;  // held as its low 8 bits, as for the index line
  std::int16_t null_key_flag = 0;
  std::int16_t null_key_char = 0;
  std::int16_t segment_count = 0;
};

// "%d %d %d %d". START_LINE_ERR (103, file 0) when incomplete; TOO_MANY_FILES_ERR (104, file 0)
// when the data file count plus the key file count (16-bit) is above 40. Fills `line` and
// r.data_file_count.
[[nodiscard]] LineFailure read_start_line(Engine& e, ParameterTables& r, ParameterStream& s,
                                          StartLine& line);

// "%d %s %d %d %d %d". DATA_LINE_ERR (106) when incomplete (file: the data file number as held,
// see the .cc); DATA_LINE_ERR (file: the number) for a name of 32 or more bytes or with a zero
// byte, and for a fixed-length line whose record length is below 5; TOO_MANY_KEYS_ERR (107) for
// more than 6 keys; then claim_file_number's codes.
// REQUIRES: the engine is started (the claim checks file_count).
[[nodiscard]] LineFailure read_data_file_line(Engine& e, ParameterTables& r, ParameterStream& s,
                                              DataFileLine& line);

// "%d %s %d %d %d %d %d %d %d %d %d" for relative key position j of data file `data`:
// INDEX_LINE_ERR (111, file j) when incomplete or the name has 32 or more bytes or a zero byte;
// TOO_MANY_SEGMENTS_ERR (109, file: the key number) for more than 3 segments; claim_file_number's
// codes; then read_segments' codes.
[[nodiscard]] LineFailure read_index_line(Engine& e, ParameterTables& r, ParameterStream& s,
                                          const DataFileLine& data, std::int16_t j,
                                          IndexLine& line);

// "%d %d %d %d %d %d %d" for member k of an index file with key number n, at relative key
// position j + k; expected = n + k (32-bit, so a large k cannot wrap it). MEMBER_LINE_ERR (117,
// file: expected) when incomplete; MEMBER_KEY_NUMBER_ERR (108, file: expected) when the key
// number differs; FILE_NUMBER_RANGE_ERR (22, file: expected) when expected is 40 or more;
// TOO_MANY_SEGMENTS_ERR (109, file: expected) for more than 3 segments; then read_segments'.
// The member's key number is not claimed.
[[nodiscard]] LineFailure read_member_line(Engine& e, ParameterTables& r, ParameterStream& s,
                                           const DataFileLine& data, std::int16_t jk,
                                           std::int32_t expected, MemberLine& line);

// Stores the definition of key `key_number` of the data file `data` and reads its `segment_count`
// segment lines ("%d %d %d"). SEGMENT_LINE_ERR (110, file: the key number) for an incomplete
// segment line, a segment with the translation option, or a fixed segment that ends past the
// record of a fixed-length data file; SEGMENT_LENGTH_ERR (115, file: the key number) when a
// segment position or length is negative or the lengths do not add up to the key length (less 4
// with duplicate flag 1).
// REQUIRES: 0 <= key_number < kMaxFileNumbers; segment_count <= 3.
[[nodiscard]] LineFailure read_segments(Engine& e, KeyDefinitions& keys, ParameterStream& s,
                                        const DataFileLine& data, std::int16_t key_number,
                                        std::int16_t key_length, std::int16_t segment_count,
                                        std::int16_t duplicate_flag, std::int16_t null_key_char,
                                        std::int16_t null_key_flag);

// Claims a file number for a data file or index file: FILE_NUMBER_RANGE_ERR (22) when it is
// negative or not below the engine's file_count, FILE_NUMBER_IN_USE_ERR (46) when it was claimed
// before; the file reported is the number.
[[nodiscard]] LineFailure claim_file_number(Engine& e, ParameterTables& r, std::int16_t number);

}  // namespace qv
