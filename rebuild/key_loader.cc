// rebuild/key_loader.cc: the batch key load and the record readers.
// The data file is read once from its first record to its logical end. Each active record's key
// goes into the next slot of the batch area; a full batch is inserted only when a further key
// arrives for it, and the last batch at the end of the scan, so a load of exactly K keys inserts
// one batch at the end.
#include "rebuild/key_loader.h"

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
  // What ends the load early ends it after the batches that it would have found inserted.
  auto fail = [&](Status rc) -> Status {
    if (Status inserted = batches.drain(); inserted != kOk) return inserted;
    return set_rebuild_error(e, rc, d);
  };

  FileControlBlock& data = e.file_blocks[d];
  const KeyRecipe recipe = key_recipe(r.keys, n, e.file_blocks[n].header,
                                      e.file_blocks[r.keys.by_number[n].key_data_file].header);
  const bool fixed = data.header.file_type() == kFileTypeFixed;
  const std::uint16_t record_length = data.header.record_length();
  std::uint32_t p = 0;
  if (fixed) {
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
    p = first_slot_position(record_length);
  } else {
    p = static_cast<std::uint32_t>(data.header.node_size()) + kRecordMarkSize;
  }
  // A variable-length file may end inside its last area, but not inside the record it holds.
  // Learned once: nothing writes the data file during its load.
  long long data_size = 0;
  if (!fixed) {
    data_size = e.os.file_size(data.handle);
    if (data_size < 0) {
      note_failure(e, READ_FAILED_ERR, Operation::kRead, data);
      return set_rebuild_error(e, READ_FAILED_ERR, d);
    }
  }

  // A variable-length file's last area may hold a record of one byte: its data position is then
  // logical_end itself, and a test of p below logical_end would pass it over and leave it out of
  // every index. Every area whose mark lies within the data (p - 1 at most logical_end) is read.
  const auto in_data = [&](std::uint32_t position) {
    const std::uint32_t end = data.header.logical_end();
    return fixed ? position < end
                 : static_cast<std::uint64_t>(position) <= static_cast<std::uint64_t>(end) + 1u;
  };
  while (in_data(p)) {
    std::uint32_t next = 0;
    std::uint32_t record_size = 0;
    bool has_record = false;
    if (fixed) {
      if (Status rc = read_fixed_record(e, d, p, r.record_buffer); rc != kOk) {
        return fail(rc);
      }
      next = p + record_length;
      has_record = r.record_buffer[0] != kDeletedRecordByte;
      record_size = record_length;
    } else {
      RecordMark mark;
      if (Status rc = read_record_mark(e, data, p, mark); rc != kOk) {
        return fail(rc);
      }
      next = p + mark.area_length + kRecordMarkSize;
      if (mark.mark != kMarkFree && mark.mark != kMarkNode) {
        if (mark.mark != kMarkActive) return fail(BAD_MARK_ERR);
        // A record longer than its area would take its key from the areas behind it (or from
        // beyond the end of the file). Such a mark contradicts itself: refused like a mark of no
        // known kind, before any byte of the record is read.
        if (mark.used_length > mark.area_length) return fail(BAD_MARK_ERR);
        // A record whose last bytes lie past the end of the file (a file cut short) is refused
        // the same way: its key would be built from bytes that are not there.
        if (static_cast<long long>(p) + mark.used_length > data_size) {
          return fail(BAD_MARK_ERR);
        }
        if (!grow_record_buffer(e, r, mark.used_length)) {
          return fail(NO_RECORD_BUFFER_ERR);
        }
        if (Status rc = read_variable_record(e, d, p, r.record_buffer, r.record_buffer_size);
            rc != kOk) {
          return fail(rc);
        }
        has_record = true;
        // Only the record just read counts: bytes behind it are a longer earlier record's.
        record_size = mark.used_length;
      }
    }

    const std::int16_t built =
        has_record ? build_key(recipe, r.record_buffer, record_size, load.key, p) : 0;
    if (built == kUndefinedSegmentMode) {
      if (Status inserted = batches.drain(); inserted != kOk) return inserted;
      fatal_error(e, kFatalUndefinedSegmentMode);
    }
    if (built != 0) {
      if (Status rc = batches.add(load.key, p); rc != kOk) return rc;
    }
    p = next;
  }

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

Status read_variable_record(Engine& e, std::int16_t f, std::uint32_t p, std::uint8_t* buffer,
                            std::uint16_t size) {
  e.errors.engine_error = kOk;
  const FileAccess access = access_file(e, f);
  if (access.block == nullptr) return access.code;
  FileControlBlock* const block = access.block;
  if (p == 0) return set_engine_error(e, RECORD_AT_ZERO_ERR);
  if (buffer == nullptr) return set_engine_error(e, NO_BUFFER_ERR);
  FileControlBlock& host = host_block(*block);
  RecordMark mark;
  if (Status rc = read_record_mark(e, host, p, mark); rc != kOk) return set_engine_error(e, rc);
  if (check_record_mark(e, mark) != kOk) return set_engine_error(e, BAD_MARK_ERR);
  if (mark.used_length > size) return set_engine_error(e, RECORD_TOO_LONG_ERR);
  if (mark.used_length == 0) return set_engine_error(e, EMPTY_RECORD_ERR);
  if (mark.mark != kMarkActive) return set_engine_error(e, NOT_A_RECORD_ERR);
  return transfer(e, Direction::kRead, host, p, buffer, mark.used_length);
}

}  // namespace qv
