// rebuild/data_file_rescan.cc: the fixed-length rescan and the dispatch by file type.
// The scan reads every whole record slot once, in order; a deleted record (first byte 0xFF) whose
// link is not the new one is written back at once with it, so reads and write-backs advance
// together.
#include "rebuild/data_file_rescan.h"

#include "files/coding.h"
#include "files/console.h"
#include "files/transfer.h"
#include "rebuild/variable_rescan.h"

namespace qv {
namespace {

// A deleted record holds its link in bytes 1 to 4, so a slot needs at least 5 bytes.
constexpr std::uint16_t kProgressEvery = 128;

Status rescan_fixed_file(Engine& e, RebuildContext& r, FileControlBlock& block) {
  FileHeader& h = block.header;
  const std::uint16_t length = h.record_length();
  // The parameter file reader refuses such a data file line with DATA_LINE_ERR (106) before
  // anything is opened; this guard keeps the scan itself from dividing by 0 or writing a link into
  // a shorter slot, and reports the same code.
  if (length < kMinFixedRecordLength) return set_engine_error(e, DATA_LINE_ERR);
  if (r.record_buffer == nullptr || r.record_buffer_size < length) {
    return set_engine_error(e, NO_RECORD_BUFFER_ERR);
  }
  // The size is learned once: the scan rewrites slots in place and never grows the file. Only a
  // slot that the file does not hold in whole ends the scan; a failed transfer before that is an
  // error, so that a read fault or a refused seek never passes for the end of the data.
  const long long size = e.os.file_size(block.handle);
  if (size < 0)
    return note_failure(e, set_engine_error(e, READ_FAILED_ERR), Operation::kRead, block);

  std::uint32_t p = first_slot_position(length);
  std::uint32_t chain = 0;
  std::int32_t active = h.active_count();
  std::uint16_t progress = 0;
  h.set_delete_chain(0);
  while (static_cast<long long>(p) + length <= size) {
    if (Status rc = transfer(e, Direction::kRead, block, p, r.record_buffer, 0); rc != kOk) {
      return rc;
    }
    if (r.record_buffer[0] == kDeletedRecordByte) {
      // Each deleted record links to the one found before it, so the chain runs from the
      // highest deleted slot down to the lowest, which holds 0. A link that is right already is
      // not written again: the bytes are the same either way, and a chain that the interrupted
      // update left intact (the usual case) then costs no write.
      if (load_u32_le(r.record_buffer + 1) != chain) {
        store_u32_le(r.record_buffer + 1, chain);
        if (Status rc = transfer(e, Direction::kWrite, block, p, r.record_buffer, 0); rc != kOk) {
          return rc;
        }
      }
      chain = p;
      h.set_delete_chain(chain);
    } else {
      ++active;
      h.set_active_count(active);
    }
    progress = static_cast<std::uint16_t>(progress + 1);
    if (progress % kProgressEvery == 0) print(e, "d");
    p += length;
  }
  h.set_logical_end(p - 1);
  h.set_physical_end(p - 1);
  return kOk;
}

}  // namespace

Status rescan_data_file(NodePool& pool, RebuildContext& r, FileControlBlock& block) {
  Engine& e = pool.e;
  switch (block.header.file_type()) {
    case kFileTypeFixed:
      return rescan_fixed_file(e, r, block);
    case kFileTypeVariable:
      return rescan_variable_file(pool, block, r.marker);
    default:
      return set_engine_error(e, FILE_FORMAT_ERR);
  }
}

}  // namespace qv
