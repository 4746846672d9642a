// tools/check/data_file.cc: header, records and record marks of a data file, read-only.
#include "tools/check/data_file.h"

namespace qv::check {

// Size is tested before the read, so kShort means too few bytes and kReadError a failed read of a
// long enough file. The layout fields stay as they were.
DataFile::Open DataFile::open(const char* name) {
  if (!file_.open(name)) return Open::kMissing;
  if (!file_.holds(0, kFileHeaderSize)) return Open::kShort;
  if (!file_.read_at(0, header_.bytes.data(), kFileHeaderSize)) return Open::kReadError;
  return Open::kOk;
}

// The buffer only grows, so record_size_, not the vector's size, bounds the valid bytes. A later
// load overwrites them and may move the buffer, ending pointers taken from record().
bool DataFile::load_record(std::uint64_t position, std::uint32_t size) {
  if (record_.size() < size) record_.resize(size);
  record_size_ = size;
  return file_.read_at(position, record_.data(), size);
}

bool DataFile::read_mark(std::uint64_t p, RecordMark& mark) {
  // Unsigned arithmetic: a smaller p would wrap to a huge offset below.
  if (p < kRecordMarkSize) return false;
  std::uint8_t bytes[kRecordMarkSize];
  if (!file_.read_at(p - kRecordMarkSize, bytes, kRecordMarkSize)) return false;
  mark = decode_record_mark(bytes);
  return true;
}

RecordState DataFile::record_at(std::uint64_t position) {
  if (!records_readable) return RecordState::kNotARecord;
  if (!variable) {
    const std::uint32_t r = record_length;
    const std::uint32_t first = first_slot();
    // The lower bound comes first so that the subtraction cannot wrap. With r = 50 the slots start
    // at 150: 200 is a boundary, 210 is not, and 200 is still refused if data_end is 240.
    if (position < first || (position - first) % r != 0 || position + r > data_end) {
      return RecordState::kNotARecord;
    }
    if (!load_record(position, r)) return RecordState::kReadError;
    return record_[0] == kDeletedRecordByte ? RecordState::kDeleted : RecordState::kActive;
  }
  // A variable-length record is known by the mark in the 6 bytes before it; the area must lie
  // inside the data area.
  if (position < first_area() || position > data_end) return RecordState::kNotARecord;
  RecordMark mark;
  if (!read_mark(position, mark)) {
    // read_mark returns false for either cause; only the file's failure state tells them apart.
    return file_.read_failed() ? RecordState::kReadError : RecordState::kNotARecord;
  }
  if (!is_known_mark(mark) || position + mark.area_length > data_end) {
    return RecordState::kNotARecord;
  }
  if (mark.mark == kMarkFree) return RecordState::kFree;
  if (mark.mark == kMarkNode) return RecordState::kNode;
  if (mark.used_length == 0) return RecordState::kEmpty;
  // A longer record would run into the mark of the next area.
  if (mark.used_length > mark.area_length) return RecordState::kNotARecord;
  if (!load_record(position, mark.used_length)) return RecordState::kReadError;
  return RecordState::kActive;
}

// The wording differs only for nodes, read errors and kNotARecord, which leaves the switch for the
// final return.
const char* state_text(RecordState state, StateWords words) {
  const bool area = words == StateWords::kArea;
  switch (state) {
    case RecordState::kActive:
      return "an active record";
    case RecordState::kDeleted:
      return "a deleted record";
    case RecordState::kFree:
      return "a free area";
    case RecordState::kNode:
      return area ? "an index node" : "a free-space index node";
    case RecordState::kEmpty:
      return "an empty record";
    case RecordState::kNotARecord:
      break;
    case RecordState::kReadError:
      return area ? "an unreadable area" : "an unreadable record";
  }
  return area ? "no area" : "no record";
}

}  // namespace qv::check
