// tools/enginefile/engine_files.h: engine files and parameter files built from scratch, as bytes
// and text, for tests, the demo set and benchmarks; and read-back helpers for assertions. Only the
// formats live here (headers through files/file_header.h, marks through files/record_mark.h); no
// engine operation is performed. Builders never fail: values that a format cannot hold are written
// as given (a test may want exactly that damage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/file_header.h"
#include "files/record_mark.h"

namespace qv::enginefile {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Headers. Each starts from a clean, current header of its kind; change any field by name with
// the FileHeader setters afterwards.

// A clean fixed-length data file: stamp 97, file_type 0, mode 0, duplicate_flag 1, no records
// (logical_end = physical_end = first slot - 1), everything else 0.
FileHeader fixed_data_header(std::uint16_t record_length, std::uint16_t extension_size = 1024);

// A clean variable-length data file with an empty free-space index: stamp 97, file_type 2,
// mode 4, key_length 6, duplicate_flag 1, key_type 0, the free-space node geometry for
// `node_size`, logical_end = physical_end = node_size - 1 (no areas).
FileHeader variable_data_header(std::uint16_t node_size = 256, std::uint16_t record_length = 0,
                                std::uint16_t extension_size = 1024);

// Node geometry of an index whose nodes are `node_size` bytes, for key length L, key type T and
// duplicate flag D (unsigned 16-bit arithmetic, as the engine computes it at creation).
struct IndexGeometry {
  std::uint16_t branch_byte_limit = 0;
  std::int16_t branch_max_keys = 0;
  std::int16_t leaf_max_keys = 0;
  std::uint16_t leaf_byte_limit = 0;
};
IndexGeometry index_geometry(std::uint16_t node_size, std::int16_t key_length,
                             std::uint8_t key_type, std::uint8_t duplicate_flag);
// The same geometry as the free-space index of a variable-length data file uses (key length 6,
// duplicates, no compression).
IndexGeometry free_space_geometry(std::uint16_t node_size);

// One index key as an index file records it in a header.
struct IndexKey {
  std::int16_t key_length = 8;
  std::uint8_t key_type = 0;
  std::uint8_t duplicate_flag = 0;
};

// The header of a new, empty host index: stamp 97, file_type 1, the geometry, the ends at the
// end of the header area, root 0, active_count 0.
FileHeader index_host_header(std::uint16_t node_size, const IndexKey& key,
                             std::int16_t member_count, std::uint16_t extension_size = 512,
                             std::uint16_t file_mode = 0);
// The header of a defined, empty additional member k (1 <= k): extension_size and file_mode
// 0xFFFF, both ends 0xFFFFFFFF, member_count -1, member_number k.
FileHeader index_member_header(std::uint16_t node_size, const IndexKey& key, std::int16_t k);

// Bytes of the header area of an index file: 64 * (member_count + 1) rounded up to whole nodes.
std::uint32_t index_header_area(std::uint16_t node_size, std::int16_t member_count);

// ---------------------------------------------------------------------------------------------
// Fixed-length data files: the header, zero bytes up to the first slot, the slots, then any
// trailing bytes (a partial record, or fill).

// Position of the first record slot: the smallest multiple of r not below 128, computed as the
// engine does, ((r + 127) / r) * r in unsigned 16-bit arithmetic. 0 for r = 0.
std::uint32_t first_slot(std::uint16_t record_length);

// An active record of `length` bytes: `text` from byte 0, the rest `fill`. A first byte of 0xFF
// would make it a deleted record; the caller chooses.
Bytes text_record(std::string_view text, std::uint16_t length, std::uint8_t fill = 0x20);
// A deleted record: first byte 0xFF, bytes 1-4 `link` (little-endian), the rest `fill`.
Bytes deleted_record(std::uint16_t length, std::uint32_t link = 0, std::uint8_t fill = 0x00);

enum class ChainLinks {
  kRebuild,  // link the deleted records as a rescan leaves them: highest first, each to the next
             // lower one, the lowest holding 0; the header's delete_chain names the highest
  kAsGiven,  // keep every record's bytes and the header's delete_chain exactly as given
};

struct FixedFile {
  FileHeader header = fixed_data_header(100);  // record_length of the slots comes from here
  std::vector<Bytes> records;  // slot contents; shorter ones padded with 0x20, longer ones cut
  Bytes trailing;              // bytes after the last whole slot
  ChainLinks links = ChainLinks::kRebuild;
  // Header fields that are otherwise made consistent with the content: active_count (records
  // whose first byte is not 0xFF), logical_end and physical_end (the last byte of the last slot,
  // or first slot - 1 without records; trailing bytes are not counted).
  std::optional<std::int32_t> active_count;
  std::optional<std::uint32_t> logical_end;
  std::optional<std::uint32_t> physical_end;
  std::optional<std::uint32_t> delete_chain;  // overrides the chain head of kRebuild
};
Bytes build_fixed_file(const FixedFile& file);

// ---------------------------------------------------------------------------------------------
// Variable-length data files: a header area of node_size bytes (the header, then zero bytes),
// the areas, each a 6-byte record mark and area_length bytes, then optional 0xFF fill.

struct Area {
  RecordMark mark;
  Bytes data;  // the area's bytes; padded with 0x00 to mark.area_length, or cut to it
};
// An active record; the area is `area_length` long (0: exactly the record's length).
Area record_area(const Bytes& record, std::uint16_t area_length = 0);
Area record_area(std::string_view text, std::uint16_t area_length = 0);
// A free area of `area_length` bytes (used_length 0).
Area free_area(std::uint16_t area_length);
// An old free-space index node: mark 0xFBFB, area_length and used_length `node_size`.
Area node_area(std::uint16_t node_size);
// Any mark at all, for damaged files.
Area raw_area(std::uint16_t mark, std::uint16_t area_length, std::uint16_t used_length,
              Bytes data = {});

struct VariableFile {
  FileHeader header = variable_data_header();  // node_size of the header area comes from here
  std::vector<Area> areas;
  std::uint32_t fill_bytes = 0;  // 0xFF bytes after the last area (an extension's fill)
  Bytes trailing;                // any further bytes after the fill
  // Otherwise consistent with the content: logical_end is the last byte of the last area
  // (node_size - 1 without areas), physical_end that plus the fill. active_count and root_node
  // are left as the header gives them: no free-space index is built here.
  std::optional<std::uint32_t> logical_end;
  std::optional<std::uint32_t> physical_end;
};
Bytes build_variable_file(const VariableFile& file);

// ---------------------------------------------------------------------------------------------
// Index files without nodes: the header area with the host header at 0 and member k's at 64 * k.

struct IndexFile {
  std::uint16_t node_size = 256;
  IndexKey host;
  std::vector<IndexKey> members;  // additional members 1, 2, ...
  std::uint16_t extension_size = 512;
  std::uint16_t file_mode = 0;
};
Bytes build_empty_index_file(const IndexFile& file);
// Any headers at all (host first) in a header area of `area_bytes` bytes (0: 64 per header).
Bytes build_index_file(const std::vector<FileHeader>& headers, std::uint32_t area_bytes = 0);

// ---------------------------------------------------------------------------------------------
// Read-back helpers. None of them reads outside the bytes given.

// The header at `offset`; bytes beyond the end of the file read as 0.
FileHeader header_at(std::span<const std::uint8_t> file, std::size_t offset = 0);
// Replaces the 64 bytes at `offset` by the header (growing the file when it is shorter).
void put_header(Bytes& file, const FileHeader& header, std::size_t offset = 0);

// `length` bytes at `position`; fewer when the file ends first.
Bytes bytes_at(std::span<const std::uint8_t> file, std::uint32_t position, std::size_t length);
// The whole slots of a fixed-length data file, by the header's record_length.
std::vector<Bytes> fixed_records(std::span<const std::uint8_t> file);

// The deleted-record chain from the header's delete_chain, following bytes 1-4 of each record.
struct ChainWalk {
  std::vector<std::uint32_t> positions;
  bool complete = false;  // ended at a link of 0 (no cycle, no link outside the file)
};
ChainWalk follow_delete_chain(std::span<const std::uint8_t> file);

// The areas of a variable-length data file from the first one (node_size + 6) for as long as
// the marks are of a known kind and lie in the file; `end` is the data position at which the
// walk stopped.
struct AreaAt {
  std::uint32_t position;  // data position: the first byte after the mark
  RecordMark mark;
};
struct AreaWalk {
  std::vector<AreaAt> areas;
  std::uint32_t end = 0;
};
AreaWalk variable_areas(std::span<const std::uint8_t> file);
// The used_length bytes of the record at data position p.
Bytes variable_record(std::span<const std::uint8_t> file, std::uint32_t position);

// ---------------------------------------------------------------------------------------------
// Parameter files as text. Numbers are 32-bit so that a test can write values the reader must
// refuse; counts left empty are derived from the lists.

struct SegmentLine {
  std::int32_t position = 0;
  std::int32_t length = 0;
  std::int32_t mode = 0;
};

struct MemberLine {
  std::optional<std::int32_t> key_number;  // default: host key number + k
  std::int32_t key_length = 0;
  std::int32_t key_type = 0;
  std::int32_t duplicate_flag = 0;
  std::int32_t null_key_flag = 0;
  std::int32_t null_key_char = 32;
  std::vector<SegmentLine> segments;
  std::optional<std::int32_t> segment_count;  // default: segments.size()
};

struct IndexLine {
  std::int32_t key_number = 0;
  std::string name;
  std::int32_t key_length = 0;
  std::int32_t key_type = 0;
  std::int32_t duplicate_flag = 0;
  std::int32_t extension_size = 512;
  std::int32_t file_mode = 0;
  std::int32_t null_key_flag = 0;
  std::int32_t null_key_char = 32;
  std::vector<SegmentLine> segments;
  std::vector<MemberLine> members;
  std::optional<std::int32_t> member_count;   // default: members.size()
  std::optional<std::int32_t> segment_count;  // default: segments.size()
};

struct DataFileLine {
  std::int32_t number = 0;
  std::string name;
  std::int32_t record_length = 0;
  std::int32_t extension_size = 1024;
  std::int32_t file_mode = 0;
  std::vector<IndexLine> indexes;
  std::optional<std::int32_t> key_count;  // default: indexes plus all their members
};

struct StartLine {
  std::int32_t buffer_count = 6;
  std::optional<std::int32_t> key_file_count;  // default: indexes plus members of all files
  std::int32_t node_sectors = 2;
  std::optional<std::int32_t> data_file_count;  // default: data_files.size()
};

struct ParameterFile {
  StartLine start;
  std::vector<DataFileLine> data_files;
};

// The fields of each line in reading order: the start-up line, then per data file its line, and
// per index line the index line, its segment lines, then per member its line and segment lines.
using ParameterLines = std::vector<std::vector<std::string>>;
ParameterLines parameter_lines(const ParameterFile& file);

enum class Layout {
  kLinePerLine,   // one text line per parameter line, fields separated by one blank
  kOneLine,       // every field on one line, separated by blanks and tabs
  kFieldPerLine,  // one field per text line
};
// The text, ending in a newline.
std::string render(const ParameterLines& lines, Layout layout = Layout::kLinePerLine);
std::string parameter_text(const ParameterFile& file, Layout layout = Layout::kLinePerLine);

}  // namespace qv::enginefile
