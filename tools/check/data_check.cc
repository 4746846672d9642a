// tools/check/data_check.cc: header, slots, delete chain, areas and free-space index of a data
// file. Memory stays fixed whatever the file's size: records are read one at a time, the delete
// chain is judged by counting (below) and the free-space index is walked and searched through
// the tree checks' bounded node reads.
#include "tools/check/data_check.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "files/coding.h"
#include "btree/node_buffer.h"
#include "files/index_create.h"
#include "files/open_rules.h"
#include "files/record_mark.h"
#include "tools/check/free_space_check.h"
#include "tools/check/open_failure.h"
#include "tools/check/tree_findings.h"

namespace qv::check {

namespace {

constexpr std::int16_t kStampWithoutModes = 80;    // older headers carry no mode, no members
constexpr std::int16_t kStampWithoutLimits = 96;   // older headers: no free-space index limits
constexpr std::uint32_t kMinimumVariableNodeSize = 64;

std::string hex16(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(v));
  return text;
}

// How the file's findings can be repaired; picks the advice of the file.
struct Repair {
  bool rescan = false;     // the rebuild rescans the file by itself
  bool header = false;     // the rebuild corrects header fields by itself
  bool content = false;    // the contents disagree although nothing makes the rebuild rescan
  bool parameter = false;  // the parameter file disagrees with the file's kind
  bool figures = false;    // a header figure disagrees with the parameter file, which wins
  bool missing = false;    // no header to repair (too short)
  bool unopenable = false;
  OpenFailure cause = OpenFailure::kOther;
  // What no run of the rebuild repairs: it stops on the file every time and leaves it as it is,
  // and only qvault-salvage gets the records out.
  bool damaged_marks = false;  // a mark it cannot follow with data behind it (error 123)
  bool unreadable = false;     // bytes that cannot be read (error 35 or 36)
  bool record_cut = false;  // an active record runs past the end of the file (the rebuild: 123)
  // A variable-length file whose nodes are larger than the pool's (the rebuild: 40): the node
  // sectors the start-up line must give, or 0 when the node size itself is damaged.
  bool node_size = false;
  std::uint32_t node_sectors = 0;
  // Longer than any position reaches (the rebuild: 39, before it changes anything); the size to
  // cut it to, the header's physical end + 1, when that is one a file may have, else 0.
  bool too_large = false;
  std::uint64_t cut_to = 0;
  // Bytes behind the data that a rescan takes for records; the data's end.
  bool tail = false;
  std::uint64_t tail_from = 0;
  std::string name;  // the file's, for the commands of the advice
};

// The first case that applies, in this order: a file the rebuild cannot use at all, a parameter
// file that may be the wrong side, then the repair that also mends every weaker finding.
std::string advice_for(const Repair& r, const Commands& commands) {
  if (r.unopenable) {
    switch (r.cause) {
      case OpenFailure::kNoSuchFile:
        return "Run the check and the rebuild from the directory that holds the files, correct "
               "the name in the parameter file, or restore the file from a backup: qvault-rebuild "
               "cannot re-create a data file";
      case OpenFailure::kPermission:
        return "Give the user who runs the programs permission to read it (qvault-rebuild also "
               "needs to write it)";
      case OpenFailure::kDirectory:
        return "Correct the name in the parameter file, or move the directory away and restore "
               "the data file from a backup";
      case OpenFailure::kOther:
        break;
    }
    return "Restore it from a backup: qvault-rebuild cannot re-create a data file";
  }
  if (r.missing) return "Restore it from a backup: qvault-rebuild cannot re-create a data file";
  if (r.too_large) {
    return std::string("qvault-rebuild stops on this file with error 39 and changes nothing. ") +
           (r.cut_to != 0 ? "If nothing behind its physical end holds records (a file extended "
                            "by other means), cut it to " +
                                num(static_cast<std::int64_t>(r.cut_to)) + " bytes (truncate -s " +
                                num(static_cast<std::int64_t>(r.cut_to)) + " " +
                                shell_word(r.name) + "); otherwise salvage"
                          : "Salvage") +
           " it with " + commands.salvage(r.name) + " (docs/salvage.md)";
  }
  if (r.parameter) {
    return "Correct the data file line of the parameter file: qvault-rebuild stops on this "
           "file with error 122";
  }
  if (r.node_size && r.node_sectors != 0) {
    return "Give at least " + num(r.node_sectors) +
           " node sectors on the start-up line of the parameter file, as the application does: "
           "qvault-rebuild stops on this file with error 40";
  }
  if (r.node_size) {
    return "The node size (header bytes 2-3) is damaged: qvault-rebuild stops on this file with "
           "error 40; salvage it with " +
           commands.salvage(r.name) + ", which finds where the areas begin";
  }
  if (r.record_cut) {
    return "Restore the file from a backup, or salvage it with " + commands.salvage(r.name) +
           ": qvault-rebuild stops on this file with error 123, since the end of an active "
           "record is missing";
  }
  if (r.damaged_marks || r.unreadable) {
    return std::string(r.unreadable ? "Check the disk: " : "") +
           "qvault-rebuild stops on this file with error " + (r.unreadable ? "35 or 36" : "123") +
           " on every run and leaves it as it is. Copy every readable record into a new "
           "directory with " +
           commands.salvage(r.name) + ", then run " + commands.rebuild_in_output() +
           " there (docs/salvage.md)";
  }
  if (r.tail) {
    const std::string from = num(static_cast<std::int64_t>(r.tail_from));
    return "A rescan (" + commands.rebuild("--force") +
           ", or any run while the header shows an unfinished update) takes these bytes for "
           "records: if they hold none (a file extended by other means), cut the file to " +
           from + " bytes first (truncate -s " + from + " " + shell_word(r.name) +
           "); if they are records written after the header was, the rescan takes them in";
  }
  if (r.figures) {
    return "Correct the parameter file if it is wrong; otherwise the rebuild rewrites the file "
           "with these figures (run " +
           commands.rebuild() + ")";
  }
  if (r.rescan) {
    return "Run " + commands.rebuild() + ", which rescans the file and re-creates its indexes";
  }
  if (r.content) {
    return "Run " + commands.rebuild("--force") +
           ": a plain run does not rescan a data file whose header is clean, a forced run "
           "rescans every data file and re-creates every index";
  }
  return "Run " + commands.rebuild() + ", which corrects the header";
}

// Header fields that both kinds of data file share.
void check_common_header(const FileHeader& h, const OpenLimits& limits, const DataLine& line,
                         FileReport& report, Repair& repair, DataVerdict& verdict) {
  const std::int16_t stamp = h.header_version();
  if (breaks(OpenRule::kVersion, h, limits)) {
    report.add("header-stamp", "header stamp is " + num(stamp) + ", not 97");
    repair.rescan = true;
  }
  const std::uint8_t flag = h.update_flag();
  if (flag == kUpdateFlagInProgress) {
    report.add("update-flag-open", "was not closed after a change (update flag 0xff)");
    repair.rescan = true;
  } else if (flag == kUpdateFlagCompacted) {
    report.add("update-flag-compacted", "is marked compacted (update flag 'c')");
    repair.header = true;
    verdict.rebuild_recreates_indexes = true;
  } else if (flag != kUpdateFlagClean) {
    report.add("update-flag-damaged", "update flag is damaged (0x" + hex_bytes(&flag, 1) + ")");
    repair.rescan = true;
  }
  if (h.record_length() != line.record_length) {
    report.add("record-length", "record length is " + num(h.record_length()) +
                                    "; the parameter file says " + num(line.record_length));
    repair.rescan = true;
    repair.figures = true;
  }
  if (h.extension_size() != line.extension_size) {
    report.add("extension-size", "extension size is " + num(h.extension_size()) +
                                     "; the parameter file says " + num(line.extension_size));
    repair.header = true;
    repair.figures = true;
  }
  if (stamp < kStampWithoutModes) return;
  const bool header_variable = (h.file_mode() & kModeVariable) != 0;
  if (header_variable != line.variable()) {
    report.add("variable-bit", std::string("header says ") +
                                   (header_variable ? "variable-length" : "fixed-length") +
                                   " records (file mode " + num(h.file_mode()) +
                                   "); the parameter file says " +
                                   (line.variable() ? "variable-length" : "fixed-length"));
    repair.parameter = true;
  }
  const std::int16_t type = line.variable() ? kFileTypeVariable : kFileTypeFixed;
  if (h.file_type() != type) {
    report.add("file-type", "file type is " + num(h.file_type()) + "; a " +
                                (line.variable() ? "variable" : "fixed") +
                                "-length data file has " + num(type));
    repair.header = true;
  }
  if (h.member_count() != 0 || h.member_number() != 0) {
    report.add("member-figures", "header records additional indexes (member count " +
                                     num(h.member_count()) + ", member number " +
                                     num(h.member_number()) + "); a data file has none");
    repair.header = true;
  }
}

// The logical and physical ends. `first` is the first byte that records may use.
void check_ends(const FileHeader& h, std::uint64_t first, std::uint64_t size, FileReport& report,
                Repair& repair, bool ends_in_last_area = false) {
  const std::uint64_t logical = h.logical_end();
  if (logical > h.physical_end()) {
    report.add("ends-order", "logical end " + num(h.logical_end()) +
                                 " lies beyond the physical end " + num(h.physical_end()));
    repair.content = true;
  }
  // A file without records may end before its first slot; one with records must hold them all.
  if (logical + 1 > first && logical + 1 > size && !ends_in_last_area) {
    report.add("logical-end-beyond-file", "logical end " + num(h.logical_end()) +
                                              " lies beyond the end of the file (" +
                                              num(static_cast<std::int64_t>(size)) + " bytes)");
    repair.content = true;
  }
}

void read_failure(std::uint64_t at, FileReport& report, Repair& repair) {
  report.add("read-failed",
             "could not be read near position " + num(static_cast<std::int64_t>(at)));
  repair.unreadable = true;
}

// Whether nothing but fill (files/record_mark.h) lies from `from` to the end of the file: a mark
// of no known kind then ends the data, and the rebuild takes it so.
bool only_fill_behind(DataFile& data, std::uint64_t from) {
  std::uint8_t chunk[512];
  const std::uint64_t size = data.file().size();
  for (std::uint64_t at = from; at < size;) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof chunk, size - at));
    if (!data.file().read_at(at, chunk, count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!is_fill_byte(chunk[i])) return false;
    }
    at += count;
  }
  return true;
}

// The delete chain of a fixed-length file, judged without remembering the slots it visits:
// every link must land on a deleted slot, so a chain that takes more steps than there are
// deleted slots has visited one twice, and a slot visited twice repeats its link for ever: a
// cycle. A chain that ends after fewer steps than there are deleted slots misses some.
void check_delete_chain(DataFile& data, std::int64_t deleted, FileReport& report, Repair& repair) {
  std::uint32_t link = data.header().delete_chain();
  std::string from = "the header";
  std::int64_t steps = 0;
  while (link != 0) {
    const RecordState state = data.record_at(link);
    if (state == RecordState::kReadError) {
      read_failure(link, report, repair);
      return;
    }
    if (state == RecordState::kNotARecord) {
      report.add("delete-chain-link", "delete chain link " + num(link) + " (from " + from +
                                          ") is not the position of a record slot");
      repair.content = true;
      return;
    }
    if (state == RecordState::kActive) {
      report.add("delete-chain-active", "delete chain link " + num(link) + " (from " + from +
                                            ") reaches an active record");
      repair.content = true;
      return;
    }
    if (++steps > deleted) {
      report.add("delete-chain-cycle",
                 "delete chain does not end: it runs in a cycle through the deleted records");
      repair.content = true;
      return;
    }
    // record_at left the deleted record in data.record(); its bytes 1-4 link to the next one.
    from = "the deleted record at " + num(link);
    link = load_u32_le(data.record() + 1);
  }
  if (steps < deleted) {
    report.add("delete-chain-missing", "delete chain visits " + num(steps) + " of the " +
                                           num(deleted) + " deleted records");
    repair.content = true;
  }
}

// A fixed-length file carries 0 in the node size, key length and key type; the values that the
// loader's open refuses (files/open_rules.h) are put back to 0 by the rebuild. (Below stamp 80
// the node size and key length are not carried, and the rebuild clears them.)
void check_fixed_unused_fields(const FileHeader& h, const OpenLimits& limits, FileReport& report,
                               Repair& repair) {
  const bool carried = h.header_version() >= kStampWithoutModes;
  if (carried && breaks(OpenRule::kNodeSize, h, limits)) {
    report.add("node-size", "node size is " + num(h.node_size()) +
                                ", above the node size of the parameter file (" +
                                num(limits.node_size) + "); a fixed-length data file has 0");
    repair.header = true;
  }
  if (carried && is_refused_key_length(h.key_length())) {
    report.add("key-length", "key length is " + num(h.key_length()) +
                                 "; a fixed-length data file has 0");
    repair.header = true;
  }
  if (is_refused_key_type(h.key_type())) {
    report.add("key-type",
               "key type is " + num(h.key_type()) + "; a fixed-length data file has 0");
    repair.header = true;
  }
}

// Whether a variable-length file whose logical end lies beyond the end of the file ends inside
// its last area: every mark up to it lies in the file, and the last area ends at the logical end.
// Whether the bytes that area needs are there is the walk's to judge.
bool ends_in_last_area(DataFile& data, std::uint64_t end, std::uint64_t size) {
  RecordMark mark;
  for (std::uint64_t p = data.first_area(); p - kRecordMarkSize < end;) {
    if (p > size || !data.read_mark(p, mark) || !is_known_mark(mark)) return false;
    const std::uint64_t next = p + mark.area_length;
    if (next > size) return next == end;
    p = next + kRecordMarkSize;
  }
  return false;
}

// Whole slots behind the last one up to the logical end: a rescan reads every whole slot of the
// file, whatever the logical end says, and takes each for a record, active unless its first byte
// is 0xFF (zeros a file was extended with make active records, one per slot). Extension fill,
// 0xFF bytes only, gives deleted records, which change nothing a run keeps, and is no finding.
void check_slots_behind(DataFile& data, FileReport& report, Repair& repair) {
  const std::uint64_t first = data.first_slot();
  const std::uint64_t r = data.record_length;
  const std::uint64_t size = data.file().size();
  const std::uint64_t end = data.data_end > first ? first + (data.data_end - first) / r * r : first;
  if (size <= end || (size - end) / r == 0) return;
  const std::uint64_t slots = (size - end) / r;
  std::uint8_t chunk[512];
  bool fill = true;
  for (std::uint64_t at = end; fill && at < end + slots * r;) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof chunk, end + slots * r - at));
    if (!data.file().read_at(at, chunk, count)) {
      read_failure(at, report, repair);
      return;
    }
    fill =
        std::all_of(chunk, chunk + count, [](std::uint8_t b) { return b == kDeletedRecordByte; });
    at += count;
  }
  if (fill) return;
  report.add("slots-behind-end",
             num(static_cast<std::int64_t>(slots * r)) + " bytes from position " +
                 num(static_cast<std::int64_t>(end)) +
                 " on, behind the record slots up to the logical end, would make " +
                 num(static_cast<std::int64_t>(slots)) + " more record slots of " +
                 num(static_cast<std::int64_t>(r)) + " bytes, which a rescan takes for records");
  repair.tail = true;
  repair.tail_from = end;
}

void check_fixed(Engine& e, DataFile& data, FileReport& report, Repair& repair) {
  const FileHeader& h = data.header();
  check_fixed_unused_fields(h, open_limits(e), report, repair);
  data.variable = false;
  data.record_length = h.record_length();
  if (data.record_length < kMinFixedRecordLength) {
    report.add("record-length-unusable", "record length " + num(data.record_length) +
                                             " cannot hold a record; the records were not checked");
    return;
  }
  const std::uint32_t first = data.first_slot();
  const std::uint64_t logical = h.logical_end();
  const std::uint64_t size = data.file().size();
  if (logical + 1 < first || (logical + 1 - first) % data.record_length != 0) {
    report.add("logical-end-slot", "logical end " + num(h.logical_end()) +
                                       " is not the last byte of a record slot (records of " +
                                       num(data.record_length) + " bytes from position " +
                                       num(first) + ")");
    repair.content = true;
  }
  check_ends(h, first, size, report, repair);
  data.data_end = logical + 1 < size ? logical + 1 : size;
  data.records_readable = true;

  std::int64_t active = 0;
  std::int64_t deleted = 0;
  const std::uint32_t r = data.record_length;
  std::uint8_t first_byte = 0;
  for (std::uint64_t p = first; p + r <= data.data_end; p += r) {
    if (!data.file().read_at(p, &first_byte, 1)) {
      read_failure(p, report, repair);
      data.records_readable = false;
      return;
    }
    if (first_byte == kDeletedRecordByte) {
      ++deleted;
    } else {
      ++active;
    }
  }
  report.fact("active_records", active, "active record", "active records");
  report.fact("deleted_records", deleted, "deleted record", "deleted records");
  if (h.active_count() != active) {
    report.add("active-count", "active count is " + num(h.active_count()) + "; the file holds " +
                                   num(active) + " active records");
    repair.content = true;
  }
  check_delete_chain(data, deleted, report, repair);
  check_slots_behind(data, report, repair);
}

// The node sectors that a start-up line must give for the nodes of a variable-length file, when
// its node size is one an engine can have (whole 128-byte sectors, an engine of at least three
// buffers within 65535 bytes) and a record mark lies at it; else 0: the node size is damaged.
std::uint32_t node_sectors_for(DataFile& data) {
  constexpr std::uint32_t kSector = 128;
  constexpr std::uint32_t kLargestPoolNode =
      kMaxZeroedBlock / 3 - static_cast<std::uint32_t>(kNodeSpareBytesForLimit);
  RecordMark mark;
  if (data.node_size % kSector != 0 || data.node_size > kLargestPoolNode) return 0;
  if (!data.read_mark(data.first_area(), mark) || !is_known_mark(mark)) return 0;
  return data.node_size / kSector;
}

// The areas behind the logical end, from data position p (the mark right behind the data): a
// rescan walks the marks from the first area on, whatever the logical end says, and takes every
// area behind a mark of a known kind as one of the file's, a record, a free area or a node of
// its free-space index. Fill behind the data (0xFF bytes, or zeros never written) has no known
// mark and ends its walk where the logical end does.
void check_areas_behind(DataFile& data, std::uint64_t p, FileReport& report, Repair& repair) {
  const std::uint64_t size = data.file().size();
  const std::uint64_t from = p - kRecordMarkSize;
  std::int64_t areas = 0;
  RecordMark mark;
  while (p <= size && data.read_mark(p, mark) && is_known_mark(mark)) {
    ++areas;
    p += std::uint64_t{mark.area_length} + kRecordMarkSize;
  }
  if (areas == 0) return;
  const std::uint64_t end = std::min(p - kRecordMarkSize, size);
  report.add("areas-behind-end",
             num(static_cast<std::int64_t>(end - from)) + " bytes from position " +
                 num(static_cast<std::int64_t>(from)) + " on, behind the logical end, hold " +
                 num(areas) + (areas == 1 ? " area" : " areas") +
                 " behind record marks, which a rescan takes for areas of the "
                 "file");
  repair.tail = true;
  repair.tail_from = from;
}

// The areas of a variable-length file, walked from the first mark up to the logical end.
void check_variable(Engine& e, DataFile& data, FileReport& report, Repair& repair) {
  const FileHeader& h = data.header();
  data.variable = true;
  data.record_length = h.record_length();
  data.node_size = h.node_size();
  const std::int16_t stamp = h.header_version();
  if (stamp < kStampWithoutModes) {
    report.not_checked = "areas not checked: the header is too old to describe them";
    return;
  }
  const std::uint32_t engine_node_size = pool_node_size(e);
  if (data.node_size < kMinimumVariableNodeSize) {
    report.add("node-size", "node size " + num(data.node_size) +
                                " leaves no room for the header; the areas were not checked");
    repair.content = true;
    return;
  }
  if (breaks(OpenRule::kNodeSize, h, open_limits(e))) {
    report.add("node-size", "node size " + num(data.node_size) +
                                " exceeds the node size of the parameter file (" +
                                num(engine_node_size) + ")");
    repair.node_size = true;
    repair.node_sectors = node_sectors_for(data);
  }
  // The free-space index: 6-byte space keys with duplicates, key type 0, and the node limits
  // that index creation computes for them.
  bool index_usable = true;
  if (h.key_length() != kSpaceKeyLength || h.duplicate_flag() != 1 || h.key_type() != 0) {
    report.add("free-space-key", "free-space index has key length " + num(h.key_length()) +
                                     ", key type " + num(h.key_type()) + " and duplicate flag " +
                                     num(h.duplicate_flag()) + "; it must have 6, 0 and 1");
    // A key length above 32 or a key type of 2 or 3 makes the rebuild rescan the file.
    if (is_refused_key(h)) {
      repair.rescan = true;
    } else {
      repair.content = true;
    }
    index_usable = false;
  }
  FileHeader expected = h;
  compute_node_geometry(expected, h.node_size(), kSpaceKeyLength, 0, 1);
  if (stamp >= kStampWithoutLimits && (h.branch_byte_limit() != expected.branch_byte_limit() ||
                                       h.branch_max_keys() != expected.branch_max_keys() ||
                                       h.leaf_max_keys() != expected.leaf_max_keys() ||
                                       h.leaf_byte_limit() != expected.leaf_byte_limit())) {
    report.add("free-space-geometry", "free-space index limits (leaf " + num(h.leaf_byte_limit()) +
                                          " bytes " + num(h.leaf_max_keys()) + " keys, branch " +
                                          num(h.branch_byte_limit()) + " bytes " +
                                          num(h.branch_max_keys()) + " keys) are not those of " +
                                          num(data.node_size) + "-byte nodes");
    repair.content = true;
    index_usable = false;
  }
  const std::uint64_t logical = h.logical_end();
  const std::uint64_t size = data.file().size();
  if (logical + 1 < data.node_size) {
    report.add("logical-end-header", "logical end " + num(h.logical_end()) +
                                         " lies inside the header area (" + num(data.node_size) +
                                         " bytes)");
    repair.content = true;
  }
  // A file may end inside its last area (the walk below judges the record in it).
  const bool in_last_area = logical + 1 > size && ends_in_last_area(data, logical + 1, size);
  check_ends(h, data.node_size, size, report, repair, in_last_area);
  data.data_end = logical + 1 < size || in_last_area ? logical + 1 : size;

  AreaCounts counts;
  bool walk_sound = true;
  RecordMark mark;
  std::uint64_t p = data.first_area();
  while (p - kRecordMarkSize < data.data_end) {
    if (p > data.data_end || !data.read_mark(p, mark)) {
      if (data.file().read_failed()) {
        read_failure(p - kRecordMarkSize, report, repair);
      } else {
        report.add("area-mark-beyond-end", "record mark at " +
                                               num(static_cast<std::int64_t>(p - kRecordMarkSize)) +
                                               " runs past the end of the data");
        repair.content = true;
      }
      walk_sound = false;
      break;
    }
    const std::string at = num(static_cast<std::int64_t>(p));
    if (!is_known_mark(mark)) {
      report.add("area-mark-unknown",
                 "area at " + at + " has an unknown record mark 0x" + hex16(mark.mark));
      repair.content = true;
      if (!only_fill_behind(data, p)) repair.damaged_marks = true;
      walk_sound = false;
      break;
    }
    if (p + mark.area_length > data.data_end) {
      report.add("area-beyond-end", "area at " + at + " (" + num(mark.area_length) +
                                        " bytes) runs past the logical end " +
                                        num(h.logical_end()));
      repair.content = true;
      walk_sound = false;
      break;
    }
    if (mark.mark == kMarkActive) {
      if (mark.used_length == 0) {
        report.add("area-empty-record", "active record at " + at + " is empty (used length 0)");
        repair.content = true;
        ++counts.empty;
      } else if (mark.used_length > mark.area_length) {
        report.add("area-used-length", "active record at " + at + " uses " + num(mark.used_length) +
                                           " bytes of an area of " + num(mark.area_length));
        repair.content = true;
        repair.damaged_marks = true;  // the key load refuses such a mark
        walk_sound = false;
      } else if (p + mark.used_length > size) {
        report.add("area-record-cut", "active record at " + at + " (" + num(mark.used_length) +
                                          " bytes) is cut off by the end of the file (" +
                                          num(static_cast<std::int64_t>(size)) + " bytes)");
        repair.record_cut = true;
        walk_sound = false;
        break;
      } else {
        ++counts.active;
      }
    } else if (mark.mark == kMarkFree) {
      ++counts.free;
      if (mark.used_length != 0) {
        report.add("area-free-used",
                   "free area at " + at + " has used length " + num(mark.used_length) + ", not 0");
        repair.content = true;
      }
    } else {
      ++counts.nodes;
      counts.node_sum += position_mix(p);
      if (p + mark.area_length > size) {
        report.add("area-node-cut", "index node area at " + at +
                                        " is cut off by the end of the file (" +
                                        num(static_cast<std::int64_t>(size)) + " bytes)");
        repair.content = true;
        index_usable = false;
      } else if (mark.area_length != data.node_size || mark.used_length != data.node_size) {
        report.add("area-node-length", "index node area at " + at + " has lengths " +
                                           num(mark.area_length) + " and " + num(mark.used_length) +
                                           ", not the node size " + num(data.node_size));
        repair.content = true;
        index_usable = false;
      }
    }
    p += std::uint64_t{mark.area_length} + kRecordMarkSize;
  }
  if (walk_sound && data.data_end == logical + 1) check_areas_behind(data, p, report, repair);
  data.records_readable = walk_sound;
  report.fact("active_records", counts.active, "active record", "active records");
  report.fact("free_areas", counts.free, "free area", "free areas");
  report.fact("index_nodes", counts.nodes, "index node", "index nodes");
  if (h.active_count() != counts.free) {
    // A variable-length file's active count counts the entries of its free-space index.
    report.add("free-space-count", "the header counts " + num(h.active_count()) +
                                       " free-space entries; the file holds " + num(counts.free) +
                                       " free areas");
    repair.content = true;
  }
  if (!walk_sound) {
    report.not_checked = "records and free-space index not checked past the damaged area";
    return;
  }
  if (!index_usable) {
    report.not_checked = "free-space index not checked";
    return;
  }
  if (check_free_space_index(e, data, counts, report)) repair.content = true;
}

}  // namespace

DataVerdict check_data_file(Engine& e, const DataLine& line, const Commands& commands,
                            DataFile& data, FileReport& report) {
  DataVerdict verdict;
  Repair repair;
  report.kind = FileKind::kData;
  report.name = line.name;
  report.file_number = line.number;
  report.description = line.variable() ? "variable-length data file" : "fixed-length data file";
  const DataFile::Open opened = data.open(line.name.c_str());
  if (opened != DataFile::Open::kOk) {
    // A directory opens, but shows a size of its own and cannot be read.
    const OpenCause cause = diagnose_open_failure(line.name, opened == DataFile::Open::kReadError);
    report.checked = false;
    if (opened == DataFile::Open::kMissing || cause.kind == OpenFailure::kDirectory) {
      report.add("missing", cause.text);
      repair.unopenable = true;
      repair.cause = cause.kind;
    } else if (opened == DataFile::Open::kShort) {
      report.add("header-short", "is shorter than its 64-byte header (" +
                                     num(static_cast<std::int64_t>(data.file().size())) +
                                     " bytes)");
      repair.missing = true;
    } else {
      read_failure(0, report, repair);
      report.advice = advice_for(repair, commands);
      verdict.every_run_stops = true;
      return verdict;
    }
    report.advice = advice_for(repair, commands);
    return verdict;
  }
  verdict.opened = true;
  repair.name = line.name;
  if (const std::uint64_t size = data.file().true_size(); size > kLargestFileSize) {
    report.add("file-too-large", "is " + num(static_cast<std::int64_t>(size)) +
                                     " bytes long; positions reach " +
                                     num(static_cast<std::int64_t>(kLargestPosition)) +
                                     ", so no run can use the bytes from " +
                                     num(static_cast<std::int64_t>(kLargestFileSize)) + " on");
    repair.too_large = true;
    const std::uint64_t physical = std::uint64_t{data.header().physical_end()} + 1;
    if (physical <= kLargestFileSize && physical > data.header().logical_end() &&
        physical > static_cast<std::uint64_t>(kFileHeaderSize)) {
      repair.cut_to = physical;
    }
  }
  check_common_header(data.header(), open_limits(e), line, report, repair, verdict);
  if (!repair.parameter) {
    if (line.variable()) {
      check_variable(e, data, report, repair);
    } else {
      check_fixed(e, data, report, repair);
    }
  } else {
    report.not_checked = "records not checked";
  }
  if (repair.rescan) verdict.rebuild_recreates_indexes = true;
  verdict.every_run_stops = repair.damaged_marks || repair.unreadable || repair.record_cut ||
                            repair.node_size || repair.too_large;
  report.advice = advice_for(repair, commands);
  return verdict;
}

}  // namespace qv::check
