// rebuild/data_file_examine.cc: examination of one data file. Opens it outside the handle
// budget, brings an older header up to date, corrects it against the data file line, rescans
// the file when its header shows an interrupted update, an older stamp, a changed record
// length or a free-space index key that open refuses, reports the outcome and closes it. On a
// failure after the open the file stays open and the run ends; the header reaches the disk only
// where said below. A file longer than any position reaches is refused at once.
#include "rebuild/data_file_examine.h"

#include <cstring>
#include <string>

#include "files/console.h"
#include "files/file_open.h"
#include "files/open_rules.h"
#include "files/transfer.h"
#include "rebuild/accept_value.h"
#include "rebuild/data_file_rescan.h"
#include "rebuild/run_marker.h"

namespace qv {
namespace {

// What a data file line says of its file, which the header is corrected against.
struct DataLineFields {
  std::uint16_t record_length;
  std::uint16_t extension_size;
  std::uint16_t file_mode;
};

constexpr std::uint16_t kOpenPermanent = kModePermanent;
constexpr std::int16_t kFirstFullHeaderVersion = 80;      // carries node_size, mode, members
constexpr std::int16_t kFirstVariableLimitsVersion = 96;  // carries the free-space byte limits

// Headers older than stamp 80 do not carry these fields; older than 96 (variable-length files)
// not the present byte limits of the free-space index.
void update_older_format(FileHeader& h) {
  if (h.header_version() < kFirstFullHeaderVersion) {
    h.set_file_mode(0);
    h.set_member_number(0);
    h.set_member_count(0);
    h.set_node_size(0);
    h.set_key_length(0);
  }
  if (h.header_version() < kFirstVariableLimitsVersion && (h.file_mode() & kModeVariable) != 0) {
    h.set_branch_byte_limit(static_cast<std::uint16_t>(h.node_size() - 14));
    h.set_leaf_byte_limit(static_cast<std::uint16_t>((h.leaf_max_keys() - 1) * 6));
  }
}

// A data file's node size, key length and key type, as open checks them (files/open_rules.h). A
// fixed-length file uses none of them: a refused value is put to 0, which is what a fixed-length
// file carries. Returns whether one was changed.
bool clear_refused_fixed_fields(const Engine& e, FileHeader& h) {
  bool changed = false;
  if (breaks(OpenRule::kNodeSize, h, open_limits(e))) {
    h.set_node_size(0);
    changed = true;
  }
  if (is_refused_key_length(h.key_length())) {
    h.set_key_length(0);
    changed = true;
  }
  if (is_refused_key_type(h.key_type())) {
    h.set_key_type(0);
    changed = true;
  }
  return changed;
}

// What the examination learnt of a data file's records. A fixed-length file's rescan counts its
// active records and its slots (the rest are deleted); a kept file's header says how many are
// active and nothing of the deleted ones; a variable-length file's records are not counted.
void tell_data_file_done(Engine& e, const char* name, const FileHeader& h, bool rescanned) {
  long active = -1;
  long deleted = -1;
  if (h.file_type() == kFileTypeFixed) {
    active = static_cast<long>(h.active_count());
    const std::uint32_t first = first_slot_position(h.record_length());
    const std::uint64_t end = static_cast<std::uint64_t>(h.logical_end()) + 1u;
    if (rescanned && h.record_length() != 0 && end >= first) {
      deleted = static_cast<long>((end - first) / h.record_length()) - active;
    }
  }
  e.events->data_file_done(name, rescanned, active, deleted);
}

// The line on standard error before a data file is re-laid with the parameter file's record
// length; standard output says nothing of it.
void say_relaid(Engine& e, std::int16_t d, const char* name, std::uint16_t header_length,
                std::uint16_t line_length) {
  const std::string line = std::string("qvault-rebuild: ") + name + " (file " + std::to_string(d) +
                           "): its header gives records of " + std::to_string(header_length) +
                           " bytes, the parameter file " + std::to_string(line_length) +
                           "; the file is re-laid with records of " + std::to_string(line_length) +
                           " bytes.\n";
  e.os.error_write(line.data(), line.size());
}

}  // namespace

bool is_run_file_name(const RebuildContext& r, const char* name) {
  return std::strncmp(name, r.parameter_file_name, kFileNameSize) == 0 ||
         is_marker_name(r.parameter_file_name, name);
}

namespace {

// Opens data file d by its name and reads its 64-byte header: 0, or the failure with the verdict
// set (the file then not open).
Status open_data_file(Engine& e, RebuildContext& r, std::int16_t d, const char* name) {
  // The parameter file reader has claimed d inside the table; the guards keep a caller that did
  // not from reaching outside it.
  if (e.file_blocks == nullptr) return set_rebuild_error(e, NOT_STARTED_ERR, d);
  if (d < 0 || d >= e.file_count) return set_rebuild_error(e, FILE_NUMBER_RANGE_ERR, d);
  FileControlBlock& block = e.file_blocks[d];
  if (block.status != kFileClosed) return set_rebuild_error(e, BLOCK_STATE_ERR, d);
  // The parameter file, and the marker of the run in progress, are no data files: examining one
  // would write a data file header over it. Refused as a file that cannot be opened as a data
  // file, before anything is opened.
  if (is_run_file_name(r, name)) {
    note_failure(e, OPEN_FAILED_ERR, Operation::kOpen, Subject::kEngineFile, name, true);
    e.failure.file = d;
    e.failure.reason = "it is the parameter file or the run's marker, not a data file";
    return set_rebuild_error(e, OPEN_FAILED_ERR, d);
  }

  std::memset(block.file_name, 0, sizeof block.file_name);
  std::strncpy(block.file_name, name, sizeof block.file_name - 1);
  block.handle = open_handle(e, block, kOpenPermanent);
  if (block.handle < 0) {
    note_failure(e, OPEN_FAILED_ERR, Operation::kOpen, block);
    return set_rebuild_error(e, OPEN_FAILED_ERR, d);
  }
  // Bytes from kLargestFileSize on have no position (a file grown by other means, zero-extended
  // past 2 GiB, say): a rescan would take them for records up to where seeks are refused, and a
  // load would build keys from them. Refused before the header is read; nothing is written. A
  // size that cannot be learnt is left to the steps that need it.
  if (e.os.file_size(block.handle) > static_cast<long long>(kLargestFileSize)) {
    close_handle(e, block);
    note_failure(e, FILE_TOO_LARGE_ERR, Operation::kOpen, block, true);
    e.failure.reason = "it is longer than 2147483648 bytes, which no position reaches";
    return set_rebuild_error(e, FILE_TOO_LARGE_ERR, d);
  }

  // Only the 64-byte header: a damaged data file header may claim to be an index with members,
  // and reading member headers from a short file would fail instead of repairing it.
  if (Status rc =
          transfer(e, Direction::kRead, block, 0, block.header.bytes.data(), kFileHeaderSize);
      rc != kOk) {
    close_handle(e, block);
    return set_rebuild_error(e, rc, d);
  }
  block.status = kFileOpen;
  block.file_number = d;
  return kOk;
}

// Corrects the open data file's header against its data file line (record length, extension
// size, kind) and writes it back when anything changed: 0, or the failure with the verdict set.
// `rescan_needed` is set when the header's free-space index fields say a rescan must rebuild it.
Status correct_data_header(Engine& e, RebuildContext& r, std::int16_t d, const char* name,
                           const DataLineFields& line, bool& rescan_needed) {
  FileControlBlock& block = e.file_blocks[d];
  FileHeader& h = block.header;
  update_older_format(h);
  if (breaks(OpenRule::kVersion, h, open_limits(e))) r.rebuild_forced = 1;
  if (h.member_count() != 0 || h.member_number() != 0) {
    h.set_member_count(0);
    h.set_member_number(0);
    r.header_rewrite_needed = 1;
  }

  const std::uint8_t flag = h.update_flag();
  if (flag == kUpdateFlagCompacted) {
    print(e, "\nData File has been compacted. Associated indices must be rebuilt.");
    h.set_update_flag(kUpdateFlagClean);
    r.header_rewrite_needed = 1;
    r.data_file_compacted = 1;
  } else if (flag != kUpdateFlagClean) {
    // The flag stays and causes the rescan below.
    print(e, "\nData File is corrupt (flag = %d).",
          static_cast<int>(static_cast<std::int8_t>(flag)));
  }

  std::uint16_t field = h.record_length();
  if (field != line.record_length) say_relaid(e, d, name, field, line.record_length);
  if (accept_value(field, line.record_length, "data record length") == 0) {
    h.set_record_length(field);
    r.rebuild_forced = 1;
  }
  field = h.extension_size();
  if (accept_value(field, line.extension_size, "file extension size") == 0) {
    h.set_extension_size(field);
    r.header_rewrite_needed = 1;
  }

  // Nothing has been written yet: a file of the other kind is left as it is.
  if ((h.file_mode() & kModeVariable) != (line.file_mode & kModeVariable)) {
    note_failure(e, FILE_FORMAT_ERR, Operation::kOpen, block, true);
    return set_rebuild_error(e, FILE_FORMAT_ERR, d);
  }

  const std::int16_t type =
      (h.file_mode() & kModeVariable) != 0 ? kFileTypeVariable : kFileTypeFixed;
  if (h.file_type() != type) {
    h.set_file_type(type);
    r.header_rewrite_needed = 1;
  }
  if (type == kFileTypeFixed) {
    if (clear_refused_fixed_fields(e, h)) r.header_rewrite_needed = 1;
  } else {
    // A variable-length file's key length and key type are those of its free-space index, which
    // a rescan sets anew (6 and 0) as it builds the index from the areas. A value that open
    // refuses says the index's header is damaged; the rescan repairs it. The node size is not
    // one of them: the areas begin behind it.
    rescan_needed = is_refused_key(h);
  }
  if (r.header_rewrite_needed != 0) {
    if (Status rc = write_headers(e, block); rc != kOk) return set_rebuild_error(e, rc, d);
  }
  return kOk;
}

// Rescans the open data file d: its header says an update is in progress until the rescan has
// finished. 0, or the failure with the verdict set.
Status rescan_open_data_file(NodePool& pool, RebuildContext& r, std::int16_t d, const char* name) {
  Engine& e = pool.e;
  FileControlBlock& block = e.file_blocks[d];
  FileHeader& h = block.header;
  print(e, "\n\nRebuilding data file.\n");
  h.set_header_version(kHeaderVersionCurrent);
  r.data_file_rebuilt = 1;
  h.set_update_flag(kUpdateFlagInProgress);
  h.set_active_count(0);
  // From here to the close the disk says 0xFF: a rescan that does not finish leaves a file
  // that the next run rescans again.
  if (Status rc = write_headers(e, block); rc != kOk) return set_rebuild_error(e, rc, d);
  if (e.events != nullptr) e.events->data_file_rescan(name);
  // The failing step's code is what its register holds; it is taken from the result so that
  // a failure can never be reported as success.
  if (Status rc = rescan_data_file(pool, r, block); rc != kOk) return set_rebuild_error(e, rc, d);
  // logical_end + 1 in 32 bits, printed unsigned: a file of 2 GiB must not report a negative
  // size.
  print(e, "\nData file rebuild complete (%ld bytes",
        static_cast<long>(static_cast<std::uint32_t>(h.logical_end() + 1u)));
  if (h.file_type() == kFileTypeFixed) {
    print(e, " / %ld active records).", static_cast<long>(h.active_count()));
  } else {
    print(e, ").");
  }
  return kOk;
}

}  // namespace

Status examine_data_file(NodePool& pool, RebuildContext& r, std::int16_t d, const char* name,
                         std::uint16_t record_length, std::uint16_t extension_size,
                         std::uint16_t file_mode) {
  Engine& e = pool.e;
  print(e, "\n\nExamining data file %s.", name);
  if (e.events != nullptr) e.events->data_file_begin(name);
  e.errors.engine_error = 0;
  if (Status rc = open_data_file(e, r, d, name); rc != kOk) return rc;
  r.header_rewrite_needed = 0;
  r.data_file_compacted = 0;
  bool rescan_needed = false;
  if (Status rc = correct_data_header(
          e, r, d, name, DataLineFields{record_length, extension_size, file_mode}, rescan_needed);
      rc != kOk) {
    return rc;
  }

  const FileHeader& h = e.file_blocks[d].header;
  if (h.update_flag() != kUpdateFlagClean || r.rebuild_forced != 0 || rescan_needed) {
    if (Status rc = rescan_open_data_file(pool, r, d, name); rc != kOk) return rc;
  } else {
    print(e, "\n\nNo data file rebuild necessary.");
    r.data_file_rebuilt = 0;
  }

  const FileHeader closed = h;
  const Status rc = close_file(e, d);
  if (rc == kOk && e.events != nullptr) {
    tell_data_file_done(e, name, closed, r.data_file_rebuilt != 0);
  }
  return set_rebuild_error(e, rc, d);
}

}  // namespace qv
