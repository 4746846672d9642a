// files/record_mark.cc: reading, writing and checking the 6-byte record marks of a
// variable-length data file, and building the space keys of its free-space index.
// The format of both is in files/record_mark.h.
#include "files/record_mark.h"

#include "files/transfer.h"

namespace qv {

Status read_record_mark(Engine& e, FileControlBlock& block, std::uint32_t p, RecordMark& mark) {
  if (p == 0) return set_engine_error(e, MARK_AT_ZERO_ERR);
  if (block.header.file_type() == kFileTypeFixed) return set_engine_error(e, FILE_TYPE_ERR);
  std::uint8_t bytes[kRecordMarkSize];
  // Below 6, p - 6 wraps to a position the seek refuses, so the read fails with SEEK_FAILED_ERR
  // (35).
  if (auto rc = transfer(e, Direction::kRead, block, p - kRecordMarkSize, bytes, kRecordMarkSize);
      rc != kOk) {
    return rc;
  }
  mark = decode_record_mark(bytes);
  return kOk;
}

Status write_record_mark(Engine& e, FileControlBlock& block, std::uint32_t p,
                         const RecordMark& mark) {
  if (p == 0) return set_engine_error(e, MARK_AT_ZERO_ERR);
  std::uint8_t bytes[kRecordMarkSize];
  encode_record_mark(mark, bytes);
  return transfer(e, Direction::kWrite, block, p - kRecordMarkSize, bytes, kRecordMarkSize);
}

Status check_record_mark(Engine& e, const RecordMark& mark) {
  if (is_known_mark(mark)) return kOk;
  return set_engine_error(e, BAD_MARK_ERR);
}

std::int16_t build_space_key(std::uint8_t* destination, std::uint16_t length,
                             std::uint32_t position) {
  store_u16_be(destination, length);
  store_u32_be(destination + 2, position);
  return kSpaceKeyLength;
}

}  // namespace qv
