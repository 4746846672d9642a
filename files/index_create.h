// files/index_create.h: creation of an index file with its host index, and the definition of
// its additional members, each with the node geometry of its own key.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// Node geometry of an index with key length L, key type T and duplicate flag D in nodes of
// node_size bytes, stored into the header (node_size and the four limits). A key length below 1
// gives limits without meaning (no division by zero); creation and definition refuse it.
void compute_node_geometry(FileHeader& h, std::uint16_t node_size, std::int16_t key_length,
                           std::uint8_t key_type, std::uint8_t duplicate_flag);

// Creates index file n (host) with m additional members reserved ('m'), and leaves it open.
// The member slots are written as zero images. Returns 0, or MEMBER_ERR (23),
// FILE_NUMBER_RANGE_ERR (22), FILE_NUMBER_IN_USE_ERR (46), KMIN_ERR (20), KEY_LENGTH_ERR (45, a
// key length above 32 or below 1), KEY_TYPE_ERR (52), FILE_EXISTS_ERR (18), CREATE_FAILED_ERR
// (16, also for a name of more than 31 characters and for a name that is a symbolic link) or a
// transfer's code (also in engine_error). The file is created with owner read and write
// permission alone.
[[nodiscard]] Status create_index_file(Engine& e, std::int16_t n, const char* name,
                                       std::int16_t key_length, std::int16_t key_type,
                                       std::int16_t duplicate_flag, std::int16_t member_count,
                                       std::uint16_t extension_size, std::uint16_t mode);
// Defines member k of the open index file n: a fresh empty header in slot k, written with all
// the file's headers. Returns 0, or FILE_TYPE_ERR (48), MEMBER_ERR (23), FILE_NUMBER_IN_USE_ERR
// (46), KMIN_ERR (20), KEY_LENGTH_ERR (45), KEY_TYPE_ERR (52), a code of access_file or a
// transfer. After KMIN_ERR, KEY_LENGTH_ERR or KEY_TYPE_ERR the member stays 'm'.
[[nodiscard]] Status define_member(Engine& e, std::int16_t n, std::int16_t key_length,
                                   std::int16_t key_type, std::int16_t duplicate_flag,
                                   std::int16_t k);

}  // namespace qv
