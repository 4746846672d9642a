// files/record_mark.h: the 6-byte record mark in front of every area of a variable-length data
// file, and the 6-byte space key of its free-space index.
//
// RecordMark (little-endian), at data position p - 6 for the area whose data begins at p:
// OFFSET SIZE FIELD        MEANING
//   0     2   mark         0xFAFA active record; 0xFBFB free-space index node; 0xFDFD free area
//   2     2   area_length  bytes of the area after the mark; the next mark follows them
//   4     2   used_length  record: its length (<= area_length); node: node_size; free area: 0
//
// Layout of a variable-length data file: bytes 0 to node_size - 1 hold the FileHeader; from
// node_size up to logical_end the areas follow without gaps, the first area's data at
// node_size + 6.
//
// Space key (both numbers most significant byte first, so keys sort by length, then position):
//   bytes 0-1 the area's area_length; bytes 2-5 its data position.
#pragma once

#include <cstdint>

#include "files/coding.h"
#include "files/engine.h"

namespace qv {

inline constexpr std::uint16_t kMarkActive = 0xFAFA;
inline constexpr std::uint16_t kMarkNode = 0xFBFB;
inline constexpr std::uint16_t kMarkFree = 0xFDFD;
inline constexpr int kRecordMarkSize = 6;
inline constexpr int kSpaceKeyLength = 6;

// Fill: what lies behind the last area of a variable-length file that holds none: the 0xFF bytes
// of an extension, or zero bytes that were never written, in any mix. A mark of no known kind
// with nothing but fill behind it ends the data.
inline bool is_fill_byte(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

struct RecordMark {
  std::uint16_t mark = 0;
  std::uint16_t area_length = 0;
  std::uint16_t used_length = 0;
};

// A mark of one of the three kinds (its lengths unjudged).
inline bool is_known_mark(const RecordMark& m) {
  return m.mark == kMarkActive || m.mark == kMarkFree || m.mark == kMarkNode;
}

inline RecordMark decode_record_mark(const std::uint8_t* p) {
  return RecordMark{load_u16_le(p), load_u16_le(p + 2), load_u16_le(p + 4)};
}
inline void encode_record_mark(const RecordMark& m, std::uint8_t* p) {
  store_u16_le(p, m.mark);
  store_u16_le(p + 2, m.area_length);
  store_u16_le(p + 4, m.used_length);
}

// Reads the mark of the area at data position p (the 6 bytes at p - 6). Returns 0, or
// MARK_AT_ZERO_ERR (159, p is 0), FILE_TYPE_ERR (48, a fixed-length data file has no marks), or
// the transfer's code.
[[nodiscard]] Status read_record_mark(Engine& e, FileControlBlock& block, std::uint32_t p,
                                      RecordMark& mark);
// Writes the mark at p - 6. Returns 0, MARK_AT_ZERO_ERR (159) or the transfer's code.
[[nodiscard]] Status write_record_mark(Engine& e, FileControlBlock& block, std::uint32_t p,
                                       const RecordMark& mark);
// 0 for the three known marks, else BAD_MARK_ERR (123, also in engine_error).
[[nodiscard]] Status check_record_mark(Engine& e, const RecordMark& mark);
// Stores length and position most significant byte first into 6 bytes; returns 6.
std::int16_t build_space_key(std::uint8_t* destination, std::uint16_t length,
                             std::uint32_t position);

}  // namespace qv
