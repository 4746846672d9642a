// tools/salvage/salvage_file.h: the salvage of one data file into a new data file of the same
// name, and of the bytes it had to leave out into a lost-and-found file.
//
// The new file holds every record that could be read at the same position with the same bytes;
// only damage is replaced: a fixed-length slot with an unreadable byte becomes a deleted slot
// (0xFF, then zero bytes), and in a variable-length file the bytes from a mark that cannot be
// followed up to the place where valid marks resume become free areas (mark FD FD, zero bytes).
// Nothing follows the last whole slot or area. The header says that an update was interrupted
// (update_flag 0xFF), so that qvault-rebuild rescans the file, rebuilds its chain or free-space
// index and counts its records; its other fields come from the parameter file wherever the old
// header cannot be believed.
//
// Lost-and-found file (NAME.lost): the readable bytes left out, in file order, as pieces of
//   OFFSET SIZE FIELD
//     0     4   offset of the piece's first byte in the damaged file (little-endian)
//     4     4   length of the piece in bytes (little-endian)
//     8     n   the bytes
// Unreadable bytes are in no piece; the report lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/salvage/output.h"

namespace qv::salvage {

// Why bytes were left out.
enum class Why {
  kUnreadable,    // the platform could not read them (or a record with such bytes)
  kDamagedMarks,  // a mark of no known kind, or one whose lengths do not fit, up to the resume
  kCutOff,        // a record or area that the end of the file cuts off
};
const char* why_text(Why why);  // "unreadable", "damaged marks", "cut off at the end"
const char* why_key(Why why);   // for JSON: "unreadable", "damaged-marks", "cut-off"

struct LeftOut {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Why why = Why::kUnreadable;
};

// What the parameter file says of the data file.
struct SalvageTarget {
  std::string name;
  bool variable = false;
  std::uint16_t record_length = 0;  // fixed-length: the record length (at least 5)
  std::uint16_t extension_size = 0;
  std::uint16_t file_mode = 0;
  std::uint32_t pool_node_size = 128;  // the engine's node size (node_size_of the node sectors)
};

// The suffix of the lost-and-found file's name.
inline constexpr const char* kLostSuffix = ".lost";
// A report keeps this many left-out ranges in full and counts the rest.
inline constexpr std::size_t kShownRanges = 100;

struct FileResult {
  std::string name;
  bool variable = false;
  bool opened = false;  // the input could be opened and sized
  bool written = false;  // the new data file and its lost-and-found file are in place
  std::string error;     // when not: why
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t records = 0;  // active records in the new file
  std::uint16_t node_size = 0;  // variable-length: the node size the new file uses
  bool header_believed = false;  // the old header's own fields were kept
  std::vector<LeftOut> left_out;  // the first kShownRanges, merged where they touch
  std::uint64_t left_out_count = 0;
  std::uint64_t left_out_bytes = 0;
  std::string lost_name;
  std::uint64_t lost_pieces = 0;
  std::uint64_t lost_bytes = 0;  // piece bytes, prefixes not counted
  // Lines for standard error: an output file that could not be given its input's owner.
  std::vector<std::string> warnings;

  bool complete() const { return left_out_count == 0; }
};

// Salvages `target.name` (read through `os`, read-only) into `out`: the data file under its own
// name and NAME.lost, both with the input's owner, group and permission bits. On a failure to read
// the input at all or to write the output, `written` stays false, `error` says why and no file of
// either name is left from this run.
FileResult salvage_data_file(Platform& os, const SalvageTarget& target, OutputDirectory& out);

}  // namespace qv::salvage
