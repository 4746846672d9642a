// rebuild/variable_rescan.cc: the two passes of the variable-length rescan.
// The first pass rewrites marks in place, front to back; the second only reads marks and hands
// free areas to ADDKEY, whose new nodes are taken at the end of the file. A run that stops
// anywhere leaves update_flag 0xFF on disk, and the next run's first pass turns the abandoned
// nodes into free space again. Before the second pass grows the file, the file's end of data is
// recorded in the run marker; a run that finds it there stops its first pass at that end and
// writes fill over what lies behind it, so that new nodes only partly on disk (a body without its
// mark) are never taken for damage in the data.
#include "rebuild/variable_rescan.h"

#include <cstdint>
#include <cstring>

#include "btree/add_key.h"
#include "btree/node_buffer.h"
#include "files/console.h"
#include "files/record_mark.h"
#include "files/transfer.h"
#include "rebuild/run_marker.h"

namespace qv {
namespace {

constexpr std::uint16_t kMarkBytes = kRecordMarkSize;
// Bytes 0 to 63 of the header area hold the FileHeader, so the first mark, at node_size, must
// lie behind them.
constexpr std::uint16_t kMinNodeSize = kFileHeaderSize;
constexpr std::uint16_t kMinBranchEntries = 3;
constexpr std::uint32_t kLargestArea = 0xFFFF;


// Reads [from, to) in chunks; a chunk that holds anything but fill is refused with 123, or, when
// `overwrite`, written over with 0xFF.
Status scan_fill(Engine& e, FileControlBlock& block, long long from, long long to, bool overwrite) {
  constexpr long long kChunk = 512;
  std::uint8_t chunk[kChunk];
  for (long long at = from; at < to;) {
    const auto count = static_cast<std::uint16_t>(to - at < kChunk ? to - at : kChunk);
    const auto position = static_cast<std::uint32_t>(at);
    if (Status rc = transfer(e, Direction::kRead, block, position, chunk, count); rc != kOk) {
      return rc;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
      if (is_fill_byte(chunk[i])) continue;
      if (!overwrite) return set_engine_error(e, BAD_MARK_ERR);
      std::memset(chunk, 0xFF, sizeof chunk);
      if (Status rc = transfer(e, Direction::kWrite, block, position, chunk, count); rc != kOk) {
        return rc;
      }
      break;
    }
    at += count;
  }
  return kOk;
}

// A mark of no known kind ends the data only when nothing but fill follows it: the 0xFF bytes
// of an extension, or zero bytes that were never written (either, in any mix). Anything else
// behind it may be records, so the rescan stops with BAD_MARK_ERR (123) before the second pass
// could place new nodes over them; the file keeps update_flag 0xFF and every byte behind the
// damage. The mark's own six bytes do not matter: a torn mark in front of fill hides nothing.
Status check_fill_to_end(Engine& e, FileControlBlock& block, std::uint32_t p, long long size) {
  return scan_fill(e, block, p, size, false);  // the mark's 6 bytes end at p
}

// The end of data that an earlier run recorded before it extended the file (rebuild/
// run_marker.h): everything behind it is that run's own, new nodes and fill, whole or in part.
struct DataBound {
  bool known = false;
  std::uint32_t end = 0;  // the last byte of the data
};

void count_area(Engine& e, std::uint16_t& progress) {
  progress = static_cast<std::uint16_t>(progress + 1);
  if ((progress & 0xFF) == 0) print(e, "d");
}

// What the first pass makes of the mark `m` at p: an area of the old free-space index or a record
// of length 0 becomes free space, rewritten in place; a record the file does not hold in whole
// is refused. A mark of no kind ends the walk (`ends`), once only fill is found behind it.
Status settle_mark(Engine& e, FileControlBlock& block, std::uint32_t p, RecordMark& m,
                   long long size, long long data_size, bool& ends) {
  if (m.mark == kMarkNode) {
    // An area of the old free-space index; a node of another length is no node of this file.
    if (m.area_length != block.header.node_size()) return set_engine_error(e, NODE_SIZE_ERR);
    m.mark = kMarkFree;
    m.used_length = 0;
    return write_record_mark(e, block, p, m);
  }
  if (m.mark == kMarkActive) {
    if (m.used_length == 0) {  // a record of length 0 holds nothing: free space
      m.mark = kMarkFree;
      return write_record_mark(e, block, p, m);
    }
    if (static_cast<long long>(p) + m.used_length > size) {
      // The file ends inside the record itself: its last bytes are not there. Refused before
      // the second pass could grow the file behind it, which would put fill where the
      // record's bytes belong and make them look whole.
      return set_engine_error(e, BAD_MARK_ERR);
    }
    return kOk;
  }
  if (m.mark == kMarkFree) return kOk;
  ends = true;
  return check_fill_to_end(e, block, p, data_size);
}

// The free area `m` at p follows the free area at `previous`: it joins that one when the two fit
// in one area (which then stays the previous area), and becomes the previous area otherwise.
// `p` moves to the next mark.
Status merge_free(Engine& e, FileControlBlock& block, std::uint32_t& previous, std::uint32_t& p,
                  const RecordMark& m) {
  RecordMark before;
  if (Status rc = read_record_mark(e, block, previous, before); rc != kOk) return rc;
  if (before.mark != kMarkFree) fatal_error(e, kFatalMergeNotFree);
  const std::uint32_t sum =
      static_cast<std::uint32_t>(m.area_length) + before.area_length + kMarkBytes;
  if (sum <= kLargestArea) {
    before.area_length = static_cast<std::uint16_t>(sum);
    if (Status rc = write_record_mark(e, block, previous, before); rc != kOk) return rc;
    p = previous + sum + kMarkBytes;
  } else {
    previous = p;
    p += static_cast<std::uint32_t>(m.area_length) + kMarkBytes;
  }
  return kOk;
}

// Walks the areas from the first, freeing what holds nothing and merging free neighbours, and
// sets both ends to the last byte before the mark that ended the walk.
Status first_pass(Engine& e, FileControlBlock& block, const DataBound& bound,
                  std::uint16_t& progress) {
  FileHeader& h = block.header;
  // Learned once: the pass rewrites marks in place and never grows the file. Only a mark that
  // the file does not hold in whole ends the pass; a failed read before that is an error.
  const long long size = e.os.file_size(block.handle);
  if (size < 0)
    return note_failure(e, set_engine_error(e, READ_FAILED_ERR), Operation::kRead, block);
  // With a recorded end, the pass and its check for fill stop there.
  const long long data_size = bound.known && static_cast<long long>(bound.end) + 1 < size
                                  ? static_cast<long long>(bound.end) + 1
                                  : size;

  std::uint32_t p = static_cast<std::uint32_t>(h.node_size()) + kMarkBytes;
  std::uint16_t previous_kind = 0;
  std::uint32_t previous = 0;
  for (;;) {
    if (bound.known && p - kMarkBytes > bound.end) break;  // the mark lies behind the data
    if (static_cast<long long>(p) > size) break;           // fewer than 6 bytes at p - 6
    RecordMark m;
    if (Status rc = read_record_mark(e, block, p, m); rc != kOk) return rc;
    bool ends = false;
    if (Status rc = settle_mark(e, block, p, m, size, data_size, ends); rc != kOk) return rc;
    if (ends) break;
    if (m.mark == kMarkFree && previous_kind == kMarkFree) {
      if (Status rc = merge_free(e, block, previous, p, m); rc != kOk) return rc;
    } else {
      previous = p;
      previous_kind = m.mark;
      p += static_cast<std::uint32_t>(m.area_length) + kMarkBytes;
    }
    count_area(e, progress);
  }
  // The last byte before the mark that ended the walk. An area that runs past the end of the
  // file is kept whole: the file may end inside its last area, behind the record it holds.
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
    e.os.exit(e.failed_exit_status);
  }
  const auto leaf_keys = static_cast<std::uint16_t>(branch_limit / key_length);
  h.set_leaf_max_keys(static_cast<std::int16_t>(leaf_keys));
  h.set_leaf_byte_limit(static_cast<std::uint16_t>((leaf_keys - 1) * key_length));
}

Status rescan_variable_file(NodePool& pool, FileControlBlock& block, RunMarker* marker) {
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

  DataBound bound;
  if (marker != nullptr) bound.known = marker->recorded_end(block.file_name, bound.end);
  if (Status rc = first_pass(e, block, bound, progress); rc != kOk) return rc;
  if (bound.known) {
    // What an earlier run wrote behind the data becomes fill again, so that no later rescan can
    // take a part of it for damage. (The record stays in the marker until this run has ended.)
    const long long size = e.os.file_size(block.handle);
    if (size < 0) {
      return note_failure(e, set_engine_error(e, READ_FAILED_ERR), Operation::kRead, block);
    }
    if (Status rc = scan_fill(e, block, static_cast<long long>(h.logical_end()) + 1, size, true);
        rc != kOk) {
      return rc;
    }
  } else if (marker != nullptr) {
    // The second pass grows the file: its end of data reaches the disk first.
    if (Status rc = marker->record_end(e, block.file_name, h.logical_end()); rc != kOk) return rc;
  }
  // The read-only bit of the stored mode guards the application's writes, not the rebuild's own
  // index: the second pass runs without it, and the header keeps the mode as it was.
  const std::uint16_t mode = h.file_mode();
  h.set_file_mode(static_cast<std::uint16_t>(mode & ~kModeReadOnly));
  const Status rc = second_pass(pool, block, progress);
  h.set_file_mode(mode);
  return rc;
}

}  // namespace qv
