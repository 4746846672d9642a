// rebuild/key_loader.cc: the batch key load and the record readers.
// The data file is read once from its first record to its logical end. Each active record's key
// goes into the next slot of the batch area; a full batch is inserted only when a further key
// arrives for it, and the last batch at the end of the scan, so a load of exactly K keys inserts
// one batch at the end.
#include "rebuild/key_loader.h"

#include <cstring>

#include "files/console.h"
#include "files/file_open.h"
#include "files/record_mark.h"
#include "files/transfer.h"
#include "keys/build_key.h"
#include "rebuild/batch_area.h"
#include "rebuild/batch_insert.h"
#include "rebuild/batch_sorter.h"
#include "rebuild/data_file_rescan.h"
#include "rebuild/load_state.h"
#include "rebuild/record_buffer.h"

namespace qv {
namespace {

// The batches of one load. Each full batch is inserted once the next key arrives, and the last
// one at the end of the scan, as the load defines; with a second area and a sorter thread the
// insertion of a full batch waits until the batch after it is full too, and meanwhile the sorter
// sorts it: the loader's thread inserts batch k - 1 while batch k is sorted, and reads batch
// k + 1. What the load prints, reads and writes is then the same as one batch after another,
// in the same order, provided that whatever ends the load (a failed read, a fatal stop, the end
// of the scan) first inserts the batch that would have been inserted already (drain).
class LoadBatches {
 public:
  LoadBatches(NodePool& pool, RebuildContext& r, LoadState& load, std::int16_t n,
              std::int16_t kl)
      : pool_(pool),
        load_(load),
        n_(n),
        kl_(kl),
        rule_(key_rule_of(pool.e.file_blocks[n].header)),
        areas_{batch_area(r, kl), batch_area(r, kl)},
        sorter_(pool.e) {
    last_slot_ = static_cast<std::int16_t>(capacity() - 1);
  }
  ~LoadBatches() {
    sorter_.wait();
    release_block(pool_.e, second_);
  }
  LoadBatches(const LoadBatches&) = delete;
  LoadBatches& operator=(const LoadBatches&) = delete;

  std::int16_t capacity() const { return areas_[0].capacity(); }

  // The next key of the load; 0 or the failure of an insertion it causes.
  Status add(const std::uint8_t* key, std::uint32_t position) {
    last_slot_ = static_cast<std::int16_t>(last_slot_ + 1);
    if (last_slot_ == capacity()) {
      if (batches_ != 0) {
        if (Status rc = full(); rc != kOk) return rc;
      }
      last_slot_ = 0;
      ++batches_;
    }
    areas_[filling_].store(last_slot_, key, position);
    return kOk;
  }

  // Inserts the full batch that waits for its insertion, if one does; 0 or its failure.
  Status drain() {
    if (waiting_ == 0) return kOk;
    sorter_.wait();
    const auto batch = static_cast<std::int16_t>(waiting_);
    waiting_ = 0;
    return insert_sorted_batch(pool_, load_, n_, areas_[1 - filling_], batch,
                               static_cast<std::int16_t>(capacity() - 1));
  }

  // The end of the scan: every batch inserted, the last one as far as it is filled.
  Status finish() {
    if (Status rc = drain(); rc != kOk) return rc;
    if (batches_ == 0) return kOk;
    BatchArea& area = areas_[filling_];
    sort_batch(pool_.e, area, rule_, 0, last_slot_);
    return insert_sorted_batch(pool_, load_, n_, area, static_cast<std::int16_t>(batches_),
                               last_slot_);
  }

 private:
  // The batch in the filling area is full and another key has come.
  Status full() {
    const auto batch = static_cast<std::int16_t>(batches_);
    if (batches_ == 1) {
      // A second batch is coming: the second area, a block of the run's heap, taken now so that
      // a load of one batch takes none. A key type without an order ends the program at its
      // first comparison, on this thread; without the area the batches go one after another.
      if (rule_.order != CompareRule::kNone) {
        second_ = static_cast<std::uint8_t*>(
            zeroed_alloc(pool_.e, 1, static_cast<std::uint16_t>(kWorkAreaSize)));
      }
      if (second_ != nullptr) areas_[1] = BatchArea(second_, kl_);
    }
    if (second_ == nullptr) {
      return insert_batch(pool_, load_, n_, areas_[0], batch,
                          static_cast<std::int16_t>(capacity() - 1));
    }
    // The batch before is sorted by now, or nearly; this one is sorted while it is inserted.
    sorter_.wait();
    sorter_.start(areas_[filling_], rule_, static_cast<std::int16_t>(capacity() - 1));
    const std::int32_t before = waiting_;
    waiting_ = batches_;
    filling_ = 1 - filling_;
    if (before == 0) return kOk;
    return insert_sorted_batch(pool_, load_, n_, areas_[filling_],
                               static_cast<std::int16_t>(before),
                               static_cast<std::int16_t>(capacity() - 1));
  }

  NodePool& pool_;
  LoadState& load_;
  const std::int16_t n_;
  const std::int16_t kl_;
  const KeyRule rule_;  // the index's, as insert_batch takes it from its header
  BatchArea areas_[2];
  std::uint8_t* second_ = nullptr;
  BatchSorter sorter_;
  int filling_ = 0;
  // Batches are counted in 32 bits, so that the test "a batch has been started" stays true past
  // 65535 batches (a 16-bit count returning to 0 would drop a full batch without inserting it).
  // insert_batch and the batch mark get the count's low 16 bits.
  std::int32_t batches_ = 0;
  std::int16_t last_slot_;  // capacity - 1 before the first key, which starts batch 1
  // The full batch that waits for its insertion, 0 when none: its number in 32 bits, as
  // batches_ counts (in 16 bits, batch 65536 would be 0 and taken for none).
  std::int32_t waiting_ = 0;
};

}  // namespace

namespace {

// The records are read a window at a time: one transfer of kWindowBytes of the file at most
// (whole records of a fixed-length file), instead of one per record (two per area of a
// variable-length file: its mark, its record). What a window cannot give (a window whose transfer
// fails, a mark or record past the end of the file) is read on its own, as the load reads
// without windows, so that a record that cannot be read ends the load at that record with that
// record's code, after the same insertions. A load whose window cannot be had reads every record
// on its own.
constexpr std::uint16_t kWindowBytes = 65535;

// One load's walk over its data file's records: each active record's key goes to the batches.
class RecordScan {
 public:
  RecordScan(Engine& e, RebuildContext& r, std::int16_t d, const KeyRecipe& recipe, LoadState& load,
             LoadBatches& batches)
      : e_(e),
        r_(r),
        d_(d),
        data_(e.file_blocks[d]),
        recipe_(recipe),
        load_(load),
        batches_(batches) {}

  // Walks the fixed-length records from `p`: 0, or the failure that ended the load.
  Status fixed(std::uint32_t p) {
    const std::uint16_t record_length = data_.header.record_length();
    const auto per_window = static_cast<std::uint16_t>(kWindowBytes / record_length);
    std::uint8_t* window =
        per_window > 1 && r_.record_buffer != nullptr
            ? static_cast<std::uint8_t*>(zeroed_alloc(e_, per_window, record_length))
            : nullptr;
    const Status rc = window != nullptr ? fixed_in_windows(p, window, per_window)
                                        : fixed_from(p, data_.header.logical_end());
    release_block(e_, window);
    return rc;
  }

  // Walks the areas of a variable-length file from `p`: 0, or the failure that ended the load.
  Status variable(std::uint32_t p, long long data_size) {
    data_size_ = data_size;
    bytes_ = static_cast<std::uint8_t*>(zeroed_alloc(e_, 1, kWindowBytes));
    const Status rc = areas_from(p);
    release_block(e_, bytes_);
    bytes_ = nullptr;
    return rc;
  }

  // What ends the load early ends it after the batches that it would have found inserted.
  Status fail(Status rc) {
    if (Status inserted = batches_.drain(); inserted != kOk) return inserted;
    return set_rebuild_error(e_, rc, d_);
  }

 private:
  Status areas_from(std::uint32_t p) {
    // A variable-length file's last area may hold a record of one byte: its data position is then
    // logical_end itself, and a test of p below logical_end would pass it over and leave it out of
    // every index. Every area whose mark lies within the data (p - 1 at most logical_end) is read.
    while (static_cast<std::uint64_t>(p) <=
           static_cast<std::uint64_t>(data_.header.logical_end()) + 1u) {
      RecordMark mark;
      if (const std::uint8_t* bytes = window_bytes(p - kRecordMarkSize, kRecordMarkSize)) {
        mark = decode_record_mark(bytes);
      } else if (Status rc = read_record_mark(e_, data_, p, mark); rc != kOk) {
        return fail(rc);
      }
      const std::uint32_t next = p + mark.area_length + kRecordMarkSize;
      if (mark.mark != kMarkFree && mark.mark != kMarkNode) {
        if (mark.mark != kMarkActive) return fail(BAD_MARK_ERR);
        // A record longer than its area would take its key from the areas behind it (or from
        // beyond the end of the file). Such a mark contradicts itself: refused like a mark of no
        // known kind, before any byte of the record is read.
        if (mark.used_length > mark.area_length) return fail(BAD_MARK_ERR);
        // A record whose last bytes lie past the end of the file (a file cut short) is refused
        // the same way: its key would be built from bytes that are not there.
        if (static_cast<long long>(p) + mark.used_length > data_size_) return fail(BAD_MARK_ERR);
        if (!grow_record_buffer(e_, r_, mark.used_length)) return fail(NO_RECORD_BUFFER_ERR);
        // Only the record's own bytes count: bytes behind it are another area's, or a longer
        // earlier record's in the buffer. A record of length 0 is refused by the read.
        const std::uint8_t* record =
            mark.used_length != 0 ? window_bytes(p, mark.used_length) : nullptr;
        if (record == nullptr) {
          // The mark just read is the record's: it is not read a second time.
          if (Status rc =
                  read_marked_record(e_, d_, p, mark, r_.record_buffer, r_.record_buffer_size);
              rc != kOk) {
            return fail(rc);
          }
          record = r_.record_buffer;
        }
        if (Status rc = offer(record, mark.used_length, p); rc != kOk) return rc;
      }
      p = next;
    }
    return kOk;
  }

  // The file's bytes [from, from + count) in the window of a variable-length file, read into it
  // when they are not there yet (the window then starts at `from`); nullptr when there is no
  // window or the bytes cannot be read in one transfer: the caller reads them on their own, as
  // the load without a window does.
  const std::uint8_t* window_bytes(std::uint32_t from, std::uint16_t count) {
    if (bytes_ == nullptr) return nullptr;
    if (from >= window_start_ && from - window_start_ + count <= window_length_) {
      return bytes_ + (from - window_start_);
    }
    window_length_ = 0;
    if (static_cast<long long>(from) + count > data_size_) return nullptr;
    const long long left = data_size_ - from;
    const auto length = static_cast<std::uint16_t>(left < kWindowBytes ? left : kWindowBytes);
    if (!read_window(from, bytes_, length)) return nullptr;
    window_start_ = from;
    window_length_ = length;
    return bytes_;
  }
  // The key of the record at p (of record_size bytes at `record`) goes to the batches, unless it
  // is a null key; 0 or the failure of an insertion it causes.
  Status offer(const std::uint8_t* record, std::uint32_t record_size, std::uint32_t p) {
    const std::int16_t built = build_key(recipe_, record, record_size, load_.key, p);
    if (built == kUndefinedSegmentMode) {
      if (Status inserted = batches_.drain(); inserted != kOk) return inserted;
      fatal_error(e_, kFatalUndefinedSegmentMode);
    }
    if (built == 0) return kOk;
    return batches_.add(load_.key, p);
  }

  // The fixed-length records at p and after, up to (not including) position `end`, one by one.
  Status fixed_from(std::uint32_t p, std::uint32_t end) {
    const std::uint16_t record_length = data_.header.record_length();
    for (; p < end; p += record_length) {
      if (Status rc = read_fixed_record(e_, d_, p, r_.record_buffer); rc != kOk) return fail(rc);
      if (r_.record_buffer[0] == kDeletedRecordByte) continue;
      if (Status rc = offer(r_.record_buffer, record_length, p); rc != kOk) return rc;
    }
    return kOk;
  }

  Status fixed_in_windows(std::uint32_t p, std::uint8_t* window, std::uint16_t per_window) {
    const std::uint16_t record_length = data_.header.record_length();
    const std::uint32_t end = data_.header.logical_end();
    while (p < end) {
      // The records that start before the end, as many as the window holds.
      const std::uint32_t left = (end - p + record_length - 1) / record_length;
      const auto count = static_cast<std::uint16_t>(left < per_window ? left : per_window);
      const std::uint32_t window_end = p + static_cast<std::uint32_t>(count) * record_length;
      if (!read_window(p, window, static_cast<std::uint16_t>(count * record_length))) {
        if (Status rc = fixed_from(p, window_end); rc != kOk) return rc;
      } else {
        for (std::uint16_t i = 0; i < count; ++i) {
          const std::uint8_t* record = window + static_cast<std::size_t>(i) * record_length;
          if (record[0] == kDeletedRecordByte) continue;
          if (Status rc = offer(record, record_length, p + std::uint32_t{i} * record_length);
              rc != kOk) {
            return rc;
          }
        }
        // The record buffer holds the last record read, as after reads one by one.
        std::memcpy(r_.record_buffer, window + static_cast<std::size_t>(count - 1) * record_length,
                    record_length);
      }
      p = window_end;
    }
    return kOk;
  }

  // Reads `bytes` bytes of the data file from p into `window`, after the checks of a record's
  // read; false when they cannot be read in one transfer (the caller then reads each record on
  // its own).
  bool read_window(std::uint32_t p, std::uint8_t* window, std::uint16_t bytes) {
    e_.errors.engine_error = kOk;
    const FileAccess access = access_file(e_, d_);
    if (access.block == nullptr) return false;
    return transfer(e_, Direction::kRead, host_block(*access.block), p, window, bytes) == kOk;
  }

  Engine& e_;
  RebuildContext& r_;
  const std::int16_t d_;
  FileControlBlock& data_;
  const KeyRecipe& recipe_;
  LoadState& load_;
  LoadBatches& batches_;
  // The window of a variable-length file's walk: bytes_ holds the file's bytes from
  // window_start_, window_length_ of them (none while 0).
  long long data_size_ = 0;
  std::uint8_t* bytes_ = nullptr;
  std::uint32_t window_start_ = 0;
  std::uint32_t window_length_ = 0;
};

}  // namespace

Status load_keys(NodePool& pool, RebuildContext& r, std::int16_t n, std::int16_t d,
                 const char* data_file_name) {
  Engine& e = pool.e;
  if (Status rc = open_file(e, d, data_file_name, kModePermanent); rc != kOk) {
    return set_rebuild_error(e, rc, d);
  }
  const std::int16_t kl = e.file_blocks[n].header.key_length();
  LoadState load;
  // Index creation and open refuse key lengths above 32, and the parameter file reader refuses
  // negative segment lengths, so this cannot be met in a run; a negative length would lay the
  // batch area out backwards.
  if (kl < 0 || kl > kMaxKeyLength) return set_rebuild_error(e, KEY_LENGTH_ERR, n);

  LoadBatches batches(pool, r, load, n, kl);
  print(e, "with Batch Size = %u.\n", static_cast<unsigned>(batches.capacity()));

  FileControlBlock& data = e.file_blocks[d];
  const KeyRecipe recipe = key_recipe(r.keys, n, e.file_blocks[n].header,
                                      e.file_blocks[r.keys.by_number[n].key_data_file].header);
  RecordScan scan(e, r, d, recipe, load, batches);
  Status scanned;
  if (data.header.file_type() == kFileTypeFixed) {
    const std::uint16_t record_length = data.header.record_length();
    // A record length of 0 gives no first position and no step. The parameter file reader and
    // the rescan refuse such a data file first; should one get here, the load is refused with
    // the code of an unusable data file line.
    if (record_length == 0) return set_rebuild_error(e, DATA_LINE_ERR, d);
    // The driver sizes the buffer from the data file line, whose record length the examination
    // has put into the header; a smaller buffer would be overrun by the record reads.
    if (r.record_buffer != nullptr && r.record_buffer_size < record_length) {
      return set_rebuild_error(e, NO_RECORD_BUFFER_ERR, d);
    }
    // Same first slot as the rescan, computed in 32 bits: in 16 bits record lengths of 65409
    // and more would wrap to a first position of 0.
    scanned = scan.fixed(first_slot_position(record_length));
  } else {
    // A variable-length file may end inside its last area, but not inside the record it holds.
    // Learned once: nothing writes the data file during its load.
    const long long data_size = e.os.file_size(data.handle);
    if (data_size < 0) {
      note_failure(e, READ_FAILED_ERR, Operation::kRead, data);
      return set_rebuild_error(e, READ_FAILED_ERR, d);
    }
    scanned = scan.variable(static_cast<std::uint32_t>(data.header.node_size()) + kRecordMarkSize,
                            data_size);
  }
  if (scanned != kOk) return scanned;

  if (Status rc = batches.finish(); rc != kOk) return rc;
  if (load.rejected_count != 0) {
    print(e, "\nWARNING: %d record(s) contained rejected duplicate key values.\n",
          static_cast<int>(load.rejected_count));
  }
  return set_rebuild_error(e, close_file(e, d), d);
}

Status read_fixed_record(Engine& e, std::int16_t f, std::uint32_t p, std::uint8_t* buffer) {
  e.errors.engine_error = kOk;
  const FileAccess access = access_file(e, f);
  if (access.block == nullptr) return access.code;
  FileControlBlock* const block = access.block;
  if (p == 0) return set_engine_error(e, RECORD_AT_ZERO_ERR);
  if (p > block->header.logical_end()) return set_engine_error(e, BEYOND_END_ERR);
  if (buffer == nullptr) return set_engine_error(e, NO_BUFFER_ERR);
  return transfer(e, Direction::kRead, host_block(*block), p, buffer,
                  block->header.record_length());
}

namespace {

// The checks of a variable-length record read once its mark is known, then the read.
Status read_record_of_mark(Engine& e, FileControlBlock& host, std::uint32_t p,
                           const RecordMark& mark, std::uint8_t* buffer, std::uint16_t size) {
  if (check_record_mark(e, mark) != kOk) return set_engine_error(e, BAD_MARK_ERR);
  if (mark.used_length > size) return set_engine_error(e, RECORD_TOO_LONG_ERR);
  if (mark.used_length == 0) return set_engine_error(e, EMPTY_RECORD_ERR);
  if (mark.mark != kMarkActive) return set_engine_error(e, NOT_A_RECORD_ERR);
  return transfer(e, Direction::kRead, host, p, buffer, mark.used_length);
}

// The host of the variable-length record at p of file f, or the code of the first check it
// fails: the file, the position, the buffer.
FileAccess variable_record_host(Engine& e, std::int16_t f, std::uint32_t p,
                                const std::uint8_t* buffer) {
  e.errors.engine_error = kOk;
  const FileAccess access = access_file(e, f);
  if (access.block == nullptr) return access;
  if (p == 0) return FileAccess{nullptr, set_engine_error(e, RECORD_AT_ZERO_ERR)};
  if (buffer == nullptr) return FileAccess{nullptr, set_engine_error(e, NO_BUFFER_ERR)};
  return FileAccess{&host_block(*access.block), kOk};
}

}  // namespace

Status read_variable_record(Engine& e, std::int16_t f, std::uint32_t p, std::uint8_t* buffer,
                            std::uint16_t size) {
  const FileAccess access = variable_record_host(e, f, p, buffer);
  if (access.block == nullptr) return access.code;
  FileControlBlock& host = *access.block;
  RecordMark mark;
  if (Status rc = read_record_mark(e, host, p, mark); rc != kOk) return set_engine_error(e, rc);
  return read_record_of_mark(e, host, p, mark, buffer, size);
}

Status read_marked_record(Engine& e, std::int16_t f, std::uint32_t p, const RecordMark& mark,
                          std::uint8_t* buffer, std::uint16_t size) {
  const FileAccess access = variable_record_host(e, f, p, buffer);
  if (access.block == nullptr) return access.code;
  return read_record_of_mark(e, *access.block, p, mark, buffer, size);
}

}  // namespace qv
