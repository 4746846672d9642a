// rebuild/variable_rescan.cc: the two passes of the variable-length rescan.
// The first pass rewrites marks in place, front to back; the second only reads marks and hands
// free areas to ADDKEY, whose new nodes are taken at the end of the file. A run that stops
// anywhere leaves update_flag 0xFF on disk, and the next run's first pass turns the abandoned
// nodes into free space again.
#include "rebuild/variable_rescan.h"

#include <cstdint>

#include "btree/add_key.h"
#include "btree/node_buffer.h"
#include "files/console.h"
#include "files/record_mark.h"
#include "files/transfer.h"

namespace qv {
namespace {

constexpr std::uint16_t kMarkBytes = kRecordMarkSize;
// Bytes 0 to 63 of the header area hold the FileHeader, so the first mark, at node_size, must
// lie behind them.
constexpr std::uint16_t kMinNodeSize = kFileHeaderSize;
constexpr std::uint16_t kMinBranchEntries = 3;
constexpr std::uint32_t kLargestArea = 0xFFFF;

bool is_fill_byte(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

// A mark of no known kind ends the data only when nothing but fill follows it: the 0xFF bytes
// of an extension, or zero bytes that were never written (either, in any mix). Anything else
// behind it may be records, so the rescan stops with BAD_MARK_ERR (123) before the second pass
// could place new nodes over them; the file keeps update_flag 0xFF and every byte behind the
// damage. The mark's own six bytes do not matter: a torn mark in front of fill hides nothing.
Status check_fill_to_end(Engine& e, FileControlBlock& block, std::uint32_t p, long long size) {
  constexpr long long kChunk = 512;
  std::uint8_t chunk[kChunk];
  long long at = p;  // the mark's 6 bytes end at p, where the handle now stands
  while (at < size) {
    const auto count = static_cast<std::uint16_t>(size - at < kChunk ? size - at : kChunk);
    if (Status rc =
            transfer(e, Direction::kRead, block, static_cast<std::uint32_t>(at), chunk, count);
        rc != kOk) {
      return rc;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
      if (!is_fill_byte(chunk[i])) return set_engine_error(e, BAD_MARK_ERR);
    }
    at += count;
  }
  return kOk;
}

void count_area(Engine& e, std::uint16_t& progress) {
  progress = static_cast<std::uint16_t>(progress + 1);
  if ((progress & 0xFF) == 0) print(e, "d");
}

// Walks the areas from the first, freeing what holds nothing and merging free neighbours, and
// sets both ends to the last byte before the mark that ended the walk.
Status first_pass(Engine& e, FileControlBlock& block, std::uint16_t& progress) {
  FileHeader& h = block.header;
  // Learned once: the pass rewrites marks in place and never grows the file. Only a mark that
  // the file does not hold in whole ends the pass; a failed read before that is an error.
  const long long size = e.os.file_size(block.handle);
  if (size < 0) return set_engine_error(e, READ_FAILED_ERR);

  std::uint32_t p = static_cast<std::uint32_t>(h.node_size()) + kMarkBytes;
  std::uint16_t previous_kind = 0;
  std::uint32_t previous = 0;
  for (;;) {
    if (static_cast<long long>(p) > size) break;  // fewer than 6 bytes at p - 6
    RecordMark m;
    if (Status rc = read_record_mark(e, block, p, m); rc != kOk) return rc;
    if (m.mark == kMarkNode) {
      // An area of the old free-space index; a node of another length is no node of this file.
      if (m.area_length != h.node_size()) return set_engine_error(e, NODE_SIZE_ERR);
      m.mark = kMarkFree;
      m.used_length = 0;
      if (Status rc = write_record_mark(e, block, p, m); rc != kOk) return rc;
    } else if (m.mark == kMarkActive) {
      if (m.used_length == 0) {  // a record of length 0 holds nothing: free space
        m.mark = kMarkFree;
        if (Status rc = write_record_mark(e, block, p, m); rc != kOk) return rc;
      }
    } else if (m.mark != kMarkFree) {
      if (Status rc = check_fill_to_end(e, block, p, size); rc != kOk) return rc;
      break;
    }

    if (m.mark == kMarkFree && previous_kind == kMarkFree) {
      RecordMark before;
      if (Status rc = read_record_mark(e, block, previous, before); rc != kOk) return rc;
      if (before.mark != kMarkFree) fatal_error(e, kFatalMergeNotFree);
      const std::uint32_t sum =
          static_cast<std::uint32_t>(m.area_length) + before.area_length + kMarkBytes;
      if (sum <= kLargestArea) {
        // The previous area now covers this one and stays the previous area.
        before.area_length = static_cast<std::uint16_t>(sum);
        if (Status rc = write_record_mark(e, block, previous, before); rc != kOk) return rc;
        p = previous + sum + kMarkBytes;
      } else {
        previous = p;
        p += static_cast<std::uint32_t>(m.area_length) + kMarkBytes;
      }
    } else {
      previous = p;
      previous_kind = m.mark;
      p += static_cast<std::uint32_t>(m.area_length) + kMarkBytes;
    }
    count_area(e, progress);
  }
  // The last byte before the mark that ended the walk. An area that runs past the end of the
  // file is kept whole: the file may end inside its last area.
  h.set_logical_end(p - kMarkBytes - 1);
  h.set_physical_end(p - kMarkBytes - 1);
  return kOk;
}

// Builds the free-space index from nothing: one ADDKEY per free area, in file order. ADDKEY's
// new nodes move logical_end, so the bound is read again for every area; the new node areas
// are visited too and skipped. Every area whose mark lies within the data is visited (p - 1 at
// most logical_end): a last free area of 0 or 1 bytes has its data position at logical_end + 1
// or logical_end, and a test of p below logical_end would leave it out of the index.
Status second_pass(NodePool& pool, FileControlBlock& block, std::uint16_t& progress) {
  Engine& e = pool.e;
  FileHeader& h = block.header;
  std::uint32_t p = static_cast<std::uint32_t>(h.node_size()) + kMarkBytes;
  while (static_cast<std::int64_t>(p) <= static_cast<std::int64_t>(h.logical_end()) + 1) {
    RecordMark m;
    if (Status rc = read_record_mark(e, block, p, m); rc != kOk) return rc;
    if (m.mark == kMarkFree) {
      std::uint8_t key[kSpaceKeyLength];
      build_space_key(key, m.area_length, 0);
      if (Status rc = add_key(pool, block.file_number, key, p, 0); rc != kOk) return rc;
    }
    count_area(e, progress);
    p += static_cast<std::uint32_t>(m.area_length) + kMarkBytes;
  }
  return kOk;
}

}  // namespace

void check_node_geometry(Engine& e, FileControlBlock& block) {
  FileHeader& h = block.header;
  const auto key_length = static_cast<std::uint16_t>(h.key_length());
  const auto branch_limit = static_cast<std::uint16_t>(h.node_size() - kNodeHeaderSize);
  h.set_branch_byte_limit(branch_limit);
  const auto branch_keys =
      static_cast<std::uint16_t>(branch_limit / static_cast<std::uint16_t>(key_length + 4));
  h.set_branch_max_keys(static_cast<std::int16_t>(branch_keys));
  if (branch_keys < kMinBranchEntries) {
    print(e, "\n\nKey length too long for node size. (KMIN_ERR)");
    e.os.exit(0);
  }
  const auto leaf_keys = static_cast<std::uint16_t>(branch_limit / key_length);
  h.set_leaf_max_keys(static_cast<std::int16_t>(leaf_keys));
  h.set_leaf_byte_limit(static_cast<std::uint16_t>((leaf_keys - 1) * key_length));
}

Status rescan_variable_file(NodePool& pool, FileControlBlock& block) {
  Engine& e = pool.e;
  FileHeader& h = block.header;
  std::uint16_t progress = 0;  // one count over both passes
  h.set_reserved_44(0);
  h.set_root_node(0);
  h.set_key_length(kSpaceKeyLength);
  h.set_duplicate_flag(1);
  h.set_key_type(0);
  h.set_active_count(0);

  const std::uint32_t pool_node = pool_node_size(e);
  if (pool_node < h.node_size()) return set_engine_error(e, NODE_SIZE_ERR);
  check_node_geometry(e, block);  // ends the program when fewer than 3 entries fit
  // The first mark lies at node_size, so a header area below 64 bytes would put it inside the
  // header. This also refuses node sizes 0 to 13, whose branch byte limit wraps 16 bits and
  // passes the entry check; 14 to 43 have ended the program above.
  if (h.node_size() < kMinNodeSize) return set_engine_error(e, NODE_SIZE_ERR);

  if (Status rc = first_pass(e, block, progress); rc != kOk) return rc;
  return second_pass(pool, block, progress);
}

}  // namespace qv
