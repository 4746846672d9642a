// tools/check/data_file.h: read-only access to one data file for the checker: its header, its
// records in file order and the record at a given position. Formats: files/file_header.h,
// files/record_mark.h; a fixed-length file's slots begin at the smallest multiple of the record
// length that is not below 128, and a slot whose first byte is 0xFF holds a deleted record.
// Nothing here judges the file; tools/check/data_check.h does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/file_header.h"
#include "files/record_mark.h"
#include "platform/platform.h"
#include "tools/check/read_only_file.h"

namespace qv::check {


// The values of one data file line of the parameter file.
struct DataLine {
  std::int16_t number = 0;
  std::string name;
  std::uint16_t record_length = 0;
  std::uint16_t extension_size = 0;
  std::uint16_t file_mode = 0;
  std::int16_t key_count = 0;
  bool variable() const { return (file_mode & kModeVariable) != 0; }
};



enum class RecordState {
  kActive,      // an active record: record() holds it
  kDeleted,     // a fixed-length slot starting with 0xFF
  kFree,        // a 0xFDFD area
  kNode,        // a 0xFBFB area (free-space index node)
  kEmpty,       // a 0xFAFA area with used_length 0 (counts as free space)
  kNotARecord,  // not a slot boundary, outside the records, or no known mark
  kReadError,   // the platform failed
};

// What a finding calls a state: as the record an index entry points to (kRecord), or as the area
// a free-space index entry points to (kArea), where a node is "an index node" and a position
// that holds none is "no area".
enum class StateWords { kRecord, kArea };
const char* state_text(RecordState state, StateWords words);

class DataFile {
 public:
  explicit DataFile(Platform& os) : file_(os) {}

  enum class Open { kOk, kMissing, kShort, kReadError };
  // Opens the file read-only and reads its 64-byte header.
  Open open(const char* name);
  ReadOnlyFile& file() { return file_; }
  const FileHeader& header() const { return header_; }

  // How the records are laid out, fixed by the check once the header has been judged: the
  // parameter file's kind, the header's record length, the data area's exclusive end (the
  // logical end + 1, cut to the file's size) and, for a variable-length file, its node size.
  // records_readable stays false when the layout cannot be walked at all.
  bool variable = false;
  std::uint32_t record_length = 0;
  std::uint64_t data_end = 0;
  std::uint32_t node_size = 0;
  bool records_readable = false;

  std::uint32_t first_slot() const { return first_slot_position(record_length); }
  // Data position of the first area of a variable-length file.
  std::uint64_t first_area() const { return std::uint64_t{node_size} + kRecordMarkSize; }

  // Visits every active record in file order: visit(position, record bytes, record size) returns
  // false to stop. Deleted slots, free areas, nodes and empty records are skipped. The walk of a
  // variable-length file stops at the first mark it cannot follow (the check reports it).
  // Returns false when the walk stopped at damage or a read failure.
  template <typename Visit>
  bool for_each_active(Visit&& visit);

  // Visits every area of a variable-length file from the first mark up to the data end:
  // visit(position, mark) returns false to stop. Returns false when a mark cannot be followed.
  template <typename Visit>
  bool for_each_area(Visit&& visit);

  // The state of the record an index entry points to; kActive leaves it in record().
  RecordState record_at(std::uint64_t position);
  const std::uint8_t* record() const { return record_.data(); }
  std::uint32_t record_size() const { return record_size_; }

  // Reads the mark of the area at data position p (the 6 bytes before it).
  bool read_mark(std::uint64_t p, RecordMark& mark);

 private:
  bool load_record(std::uint64_t position, std::uint32_t size);

  ReadOnlyFile file_;
  FileHeader header_;
  std::vector<std::uint8_t> record_;
  std::uint32_t record_size_ = 0;
};

template <typename Visit>
bool DataFile::for_each_active(Visit&& visit) {
  if (!records_readable) return false;
  if (!variable) {
    const std::uint32_t r = record_length;
    for (std::uint64_t p = first_slot(); p + r <= data_end; p += r) {
      if (!load_record(p, r)) return false;
      if (record_[0] == kDeletedRecordByte) continue;
      if (!visit(static_cast<std::uint32_t>(p), record_.data(), r)) return true;
    }
    return true;
  }
  bool stopped = false;
  const bool walked = for_each_area([&](std::uint32_t p, const RecordMark& mark) {
    if (mark.mark != kMarkActive || mark.used_length == 0) return true;
    if (mark.used_length > mark.area_length || !load_record(p, mark.used_length)) {
      stopped = true;
      return false;
    }
    return static_cast<bool>(visit(p, record_.data(), record_size_));
  });
  return walked && !stopped;
}

template <typename Visit>
bool DataFile::for_each_area(Visit&& visit) {
  if (!records_readable || !variable) return false;
  RecordMark mark;
  for (std::uint64_t p = first_area(); p - kRecordMarkSize < data_end;) {
    if (p > data_end || !read_mark(p, mark) || !is_known_mark(mark)) return false;
    if (p + mark.area_length > data_end) return false;
    if (!visit(static_cast<std::uint32_t>(p), mark)) return true;
    p += std::uint64_t{mark.area_length} + kRecordMarkSize;
  }
  return true;
}

}  // namespace qv::check
