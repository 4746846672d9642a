// tools/enginefile/engine_files.cc: the builders and read-back helpers of engine_files.h.
// Everything is plain byte work over the header accessors and the record mark coding.
#include "tools/enginefile/engine_files.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "files/coding.h"

namespace qv::enginefile {
namespace {

// index_geometry takes these bytes off every node before it divides the rest among entries: a
// 256-byte node leaves 242.
constexpr std::uint16_t kNodeHeaderBytes = 14;

// Cuts data that is too long and pads data that is too short, so the result has exactly `length`
// bytes.
Bytes fit(const Bytes& data, std::size_t length, std::uint8_t pad) {
  Bytes out(data.begin(),
            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), length)));
  out.resize(length, pad);
  return out;
}

std::string number(std::int32_t v) { return std::to_string(v); }

// A given count wins even when it disagrees with the lists, so a parameter file can carry a wrong
// count on purpose.
std::int32_t count_of(const std::optional<std::int32_t>& given, std::size_t derived) {
  return given ? *given : static_cast<std::int32_t>(derived);
}

}  // namespace

FileHeader fixed_data_header(std::uint16_t record_length, std::uint16_t extension_size) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_record_length(record_length);
  h.set_extension_size(extension_size);
  h.set_file_mode(0);
  h.set_file_type(kFileTypeFixed);
  h.set_update_flag(kUpdateFlagClean);
  h.set_duplicate_flag(1);
  // The ends are the offset of the last byte in use, so an empty file ends just before its first
  // slot: 127 for 64-byte records. Record length 0 has first slot 0, and subtracting 1 there would
  // wrap to 0xFFFFFFFF.
  const std::uint32_t end = first_slot(record_length) - (record_length == 0 ? 0 : 1);
  h.set_logical_end(end);
  h.set_physical_end(end);
  return h;
}

// Works out how many entries fit in a node. With node_size 256, a 16-byte key and key_type 0, a
// branch entry takes 20 bytes and 242 / 20 gives 12 branch keys. Without duplicates a leaf also
// takes 12 keys, with a byte limit of 12 * 20 - 16 = 224; with duplicate_flag 1 it takes 242 / 16
// = 15 keys and the limit is 14 * 16 = 224.
IndexGeometry index_geometry(std::uint16_t node_size, std::int16_t key_length,
                             std::uint8_t key_type, std::uint8_t duplicate_flag) {
  IndexGeometry g;
  g.branch_byte_limit = static_cast<std::uint16_t>(node_size - kNodeHeaderBytes);
  std::uint16_t stored = static_cast<std::uint16_t>(key_length);
  // Bits 4 and 8 of the key type each cost one more stored byte per key, so a 16-byte key with
  // both bits set is counted as 18.
  if ((key_type & 4) != 0) stored = static_cast<std::uint16_t>(stored + 1);
  if ((key_type & 8) != 0) stored = static_cast<std::uint16_t>(stored + 1);
  const auto branch_entry = static_cast<std::uint16_t>(stored + 4);
  // The sum is kept in 16 bits, so a key length of -4 makes branch_entry 0; the test avoids
  // dividing by it.
  g.branch_max_keys =
      static_cast<std::int16_t>(branch_entry == 0 ? 0 : g.branch_byte_limit / branch_entry);
  if (duplicate_flag == 1) {
    // With duplicate_flag 1 a leaf entry is counted as its stored key alone, without the 4 bytes
    // that a branch entry adds.
    g.leaf_max_keys = static_cast<std::int16_t>(stored == 0 ? 0 : g.branch_byte_limit / stored);
    g.leaf_byte_limit = static_cast<std::uint16_t>((g.leaf_max_keys - 1) * stored);
  } else {
    g.leaf_max_keys = g.branch_max_keys;
    g.leaf_byte_limit = static_cast<std::uint16_t>(g.leaf_max_keys * branch_entry - stored);
  }
  return g;
}

// The key type 0 and duplicate flag 1 passed here must stay the same as those variable_data_header
// writes, or the header's limits would not match its key description.
IndexGeometry free_space_geometry(std::uint16_t node_size) {
  return index_geometry(node_size, kSpaceKeyLength, 0, 1);
}

namespace {

void put_geometry(FileHeader& h, const IndexGeometry& g) {
  h.set_branch_byte_limit(g.branch_byte_limit);
  h.set_branch_max_keys(g.branch_max_keys);
  h.set_leaf_max_keys(g.leaf_max_keys);
  h.set_leaf_byte_limit(g.leaf_byte_limit);
}

}  // namespace

FileHeader variable_data_header(std::uint16_t node_size, std::uint16_t record_length,
                                std::uint16_t extension_size) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  h.set_record_length(record_length);
  h.set_extension_size(extension_size);
  h.set_file_mode(kModeVariable);
  h.set_file_type(kFileTypeVariable);
  h.set_update_flag(kUpdateFlagClean);
  h.set_key_type(0);
  h.set_duplicate_flag(1);
  h.set_key_length(kSpaceKeyLength);
  put_geometry(h, free_space_geometry(node_size));
  // The header area fills the first node_size bytes, so a file without areas ends at node_size -
  // 1.
  const auto end = static_cast<std::uint32_t>(node_size) - 1u;
  h.set_logical_end(end);
  h.set_physical_end(end);
  return h;
}

// One 64-byte header for the host and one for each member, rounded up to whole nodes. With
// 256-byte nodes, 1 member needs 128 bytes and gets 256; 4 members need 320 and get 512. A
// negative count is treated as no members, and node size 0 skips the rounding, which would divide
// by zero.
std::uint32_t index_header_area(std::uint16_t node_size, std::int16_t member_count) {
  const std::uint32_t need = 64u * static_cast<std::uint32_t>(std::max<int>(member_count, 0) + 1);
  if (node_size == 0) return need;
  return (need + node_size - 1u) / node_size * node_size;
}

FileHeader index_host_header(std::uint16_t node_size, const IndexKey& key,
                             std::int16_t member_count, std::uint16_t extension_size,
                             std::uint16_t file_mode) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  h.set_extension_size(extension_size);
  h.set_file_mode(file_mode);
  h.set_file_type(kFileTypeIndex);
  h.set_update_flag(kUpdateFlagClean);
  h.set_key_type(key.key_type);
  h.set_duplicate_flag(key.duplicate_flag);
  h.set_key_length(key.key_length);
  put_geometry(h, index_geometry(node_size, key.key_length, key.key_type, key.duplicate_flag));
  // Both ends stop at the header area: the file has no nodes yet.
  const std::uint32_t end = index_header_area(node_size, member_count) - 1u;
  h.set_logical_end(end);
  h.set_physical_end(end);
  h.set_member_count(member_count);
  h.set_member_number(0);
  return h;
}

FileHeader index_member_header(std::uint16_t node_size, const IndexKey& key, std::int16_t k) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  // Fields that describe the whole file, such as the extension size, mode and ends, are filled
  // with ones in a member header; the host header carries the real values.
  h.set_extension_size(0xFFFF);
  h.set_file_mode(0xFFFF);
  h.set_file_type(kFileTypeIndex);
  h.set_update_flag(kUpdateFlagClean);
  h.set_key_type(key.key_type);
  h.set_duplicate_flag(key.duplicate_flag);
  h.set_key_length(key.key_length);
  put_geometry(h, index_geometry(node_size, key.key_length, key.key_type, key.duplicate_flag));
  h.set_logical_end(0xFFFFFFFFu);
  h.set_physical_end(0xFFFFFFFFu);
  h.set_member_count(-1);
  h.set_member_number(k);
  return h;
}

// The smallest multiple of the record length that is at least 128: 128 for 64-byte records, 200
// for 100-byte ones. Slots therefore lie at multiples of the record length.
std::uint32_t first_slot(std::uint16_t record_length) {
  if (record_length == 0) return 0;
  const auto r = record_length;
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(r + 127) / r * r);
}

Bytes text_record(std::string_view text, std::uint16_t length, std::uint8_t fill) {
  Bytes b(length, fill);
  std::memcpy(b.data(), text.data(), std::min<std::size_t>(text.size(), length));
  return b;
}

Bytes deleted_record(std::uint16_t length, std::uint32_t link, std::uint8_t fill) {
  // The buffer gets at least 5 bytes so that the link can be stored whole; the resize below then
  // cuts it back for shorter records.
  Bytes b(std::max<std::uint16_t>(length, 5), fill);
  b[0] = kDeletedRecordByte;
  store_u32_le(b.data() + 1, link);
  b.resize(length);
  return b;
}

// Lays the slots out in order and writes the header last, once the count, chain and ends are
// known. Values given in `file` replace the derived ones.
Bytes build_fixed_file(const FixedFile& file) {
  FileHeader h = file.header;
  const std::uint16_t r = h.record_length();
  // The bytes between the header and the first slot carry nothing: zeros.
  Bytes out(std::max<std::uint32_t>(first_slot(r), kFileHeaderSize), 0);
  std::int32_t active = 0;
  std::uint32_t chain = 0;
  for (const Bytes& given : file.records) {
    const auto p = static_cast<std::uint32_t>(out.size());
    Bytes slot = fit(given, r, 0x20);
    if (!slot.empty() && slot[0] == kDeletedRecordByte) {
      // Each deleted slot links to the deleted slot before it, so the chain runs from the last to
      // the first. With 64-byte slots deleted at 128 and 256, the slot at 128 gets link 0, the one
      // at 256 gets 128, and the header points to 256. A slot under 5 bytes cannot hold a link and
      // stays off the chain.
      if (file.links == ChainLinks::kRebuild && slot.size() >= 5) {
        store_u32_le(slot.data() + 1, chain);
        chain = p;
      }
    } else {
      ++active;
    }
    out.insert(out.end(), slot.begin(), slot.end());
  }
  const std::uint32_t end = file.records.empty() ? first_slot(r) - (r == 0 ? 0u : 1u)
                                                 : static_cast<std::uint32_t>(out.size()) - 1u;
  h.set_active_count(file.active_count.value_or(active));
  h.set_logical_end(file.logical_end.value_or(end));
  h.set_physical_end(file.physical_end.value_or(end));
  // Without kRebuild the header keeps the chain head it came with; an explicit delete_chain
  // overrides either.
  if (file.links == ChainLinks::kRebuild) h.set_delete_chain(chain);
  if (file.delete_chain) h.set_delete_chain(*file.delete_chain);
  put_header(out, h, 0);
  // Trailing bytes are added after the ends were taken, so the derived logical and physical ends
  // do not cover them.
  out.insert(out.end(), file.trailing.begin(), file.trailing.end());
  return out;
}

Area record_area(const Bytes& record, std::uint16_t area_length) {
  Area a;
  a.mark.mark = kMarkActive;
  a.mark.used_length = static_cast<std::uint16_t>(record.size());
  // Area length 0 means just as long as the record; a larger value leaves unused room behind it.
  a.mark.area_length = area_length != 0 ? area_length : static_cast<std::uint16_t>(record.size());
  a.data = record;
  return a;
}

Area record_area(std::string_view text, std::uint16_t area_length) {
  return record_area(Bytes(text.begin(), text.end()), area_length);
}

Area free_area(std::uint16_t area_length) {
  Area a;
  a.mark = RecordMark{kMarkFree, area_length, 0};
  return a;
}

Area node_area(std::uint16_t node_size) {
  Area a;
  a.mark = RecordMark{kMarkNode, node_size, node_size};
  return a;
}

// The mark is taken as given, with no check that its kind and lengths agree with each other or
// with the data.
Area raw_area(std::uint16_t mark, std::uint16_t area_length, std::uint16_t used_length,
              Bytes data) {
  Area a;
  a.mark = RecordMark{mark, area_length, used_length};
  a.data = std::move(data);
  return a;
}

Bytes build_variable_file(const VariableFile& file) {
  FileHeader h = file.header;
  // The header area: the header, then zero bytes up to node_size. (A node_size below 64 makes
  // the header overlap the first areas; such files are only good for refusal tests.)
  Bytes out(h.node_size(), 0);
  for (const Area& a : file.areas) {
    std::uint8_t mark[kRecordMarkSize];
    encode_record_mark(a.mark, mark);
    out.insert(out.end(), mark, mark + kRecordMarkSize);
    // The area length in the mark decides how many bytes follow, so the next mark lies where
    // variable_areas looks for it.
    const Bytes data = fit(a.data, a.mark.area_length, 0x00);
    out.insert(out.end(), data.begin(), data.end());
  }
  const auto end = static_cast<std::uint32_t>(out.size()) - 1u;
  h.set_logical_end(file.logical_end.value_or(end));
  // Fill bytes count towards the physical end only: 1000 bytes of header and areas with 300 fill
  // bytes give a logical end of 999 and a physical end of 1299.
  h.set_physical_end(file.physical_end.value_or(end + file.fill_bytes));
  out.insert(out.end(), file.fill_bytes, 0xFF);
  out.insert(out.end(), file.trailing.begin(), file.trailing.end());
  put_header(out, h, 0);
  return out;
}

Bytes build_index_file(const std::vector<FileHeader>& headers, std::uint32_t area_bytes) {
  const std::uint32_t need = 64u * static_cast<std::uint32_t>(headers.size());
  Bytes out(std::max(need, area_bytes), 0);
  // Header k lies at 64 * k, host first; build_empty_index_file relies on this to give member k
  // the k-th place after the host.
  for (std::size_t k = 0; k < headers.size(); ++k) put_header(out, headers[k], 64u * k);
  return out;
}

Bytes build_empty_index_file(const IndexFile& file) {
  const auto members = static_cast<std::int16_t>(file.members.size());
  std::vector<FileHeader> headers;
  headers.push_back(
      index_host_header(file.node_size, file.host, members, file.extension_size, file.file_mode));
  for (std::size_t k = 0; k < file.members.size(); ++k) {
    headers.push_back(
        index_member_header(file.node_size, file.members[k], static_cast<std::int16_t>(k + 1)));
  }
  return build_index_file(headers, index_header_area(file.node_size, members));
}

// An offset past the end gives a default header, and a short file fills only the leading bytes, so
// callers need not check the size first.
FileHeader header_at(std::span<const std::uint8_t> file, std::size_t offset) {
  FileHeader h;
  if (offset < file.size()) {
    const std::size_t n = std::min<std::size_t>(kFileHeaderSize, file.size() - offset);
    std::memcpy(h.bytes.data(), file.data() + offset, n);
  }
  return h;
}

void put_header(Bytes& file, const FileHeader& header, std::size_t offset) {
  // Grows a file that is too short for the header, for example one built with a node size below
  // 64.
  if (file.size() < offset + kFileHeaderSize) file.resize(offset + kFileHeaderSize, 0);
  std::memcpy(file.data() + offset, header.bytes.data(), kFileHeaderSize);
}

// Returns fewer bytes than asked for when the file ends early, and none from a position at or past
// the end.
Bytes bytes_at(std::span<const std::uint8_t> file, std::uint32_t position, std::size_t length) {
  if (position >= file.size()) return {};
  const std::size_t n = std::min<std::size_t>(length, file.size() - position);
  return Bytes(file.begin() + position, file.begin() + static_cast<std::ptrdiff_t>(position + n));
}

std::vector<Bytes> fixed_records(std::span<const std::uint8_t> file) {
  std::vector<Bytes> out;
  const std::uint16_t r = header_at(file).record_length();
  if (r == 0) return out;
  // Reads up to the file's size, not the header's logical end. Deleted slots are included; a
  // partly written last slot is not.
  for (std::uint64_t p = first_slot(r); p + r <= file.size(); p += r) {
    out.push_back(bytes_at(file, static_cast<std::uint32_t>(p), r));
  }
  return out;
}

ChainWalk follow_delete_chain(std::span<const std::uint8_t> file) {
  ChainWalk walk;
  std::set<std::uint32_t> seen;
  std::uint32_t p = header_at(file).delete_chain();
  while (p != 0) {
    // The 5 bytes are the deletion byte and its link. A position too near the end, or one already
    // seen, ends the walk with `complete` still false, so a looping chain cannot run forever.
    if (static_cast<std::uint64_t>(p) + 5 > file.size() || !seen.insert(p).second) return walk;
    walk.positions.push_back(p);
    p = load_u32_le(file.data() + p + 1);
  }
  walk.complete = true;
  return walk;
}

AreaWalk variable_areas(std::span<const std::uint8_t> file) {
  AreaWalk walk;
  // p is the position of an area's data, just behind its mark, so p <= file.size() ensures that
  // the mark can be read. Even an area of length 0 moves p on by the mark size.
  std::uint64_t p = static_cast<std::uint64_t>(header_at(file).node_size()) + kRecordMarkSize;
  while (p <= file.size()) {
    const RecordMark m = decode_record_mark(file.data() + p - kRecordMarkSize);
    if (m.mark != kMarkActive && m.mark != kMarkFree && m.mark != kMarkNode) break;
    if (p + m.area_length > file.size()) break;
    walk.areas.push_back(AreaAt{static_cast<std::uint32_t>(p), m});
    p += static_cast<std::uint64_t>(m.area_length) + kRecordMarkSize;
  }
  // The data position of the area where the walk stopped. After a 256-byte header area and one
  // 40-byte area, the file has 302 bytes and `end` is 308, since the next mark is already counted.
  walk.end = static_cast<std::uint32_t>(p);
  return walk;
}

Bytes variable_record(std::span<const std::uint8_t> file, std::uint32_t position) {
  // `position` points at the data, so anything below the mark size would read the mark from before
  // the file.
  if (position < kRecordMarkSize || position > file.size()) return {};
  const RecordMark m = decode_record_mark(file.data() + position - kRecordMarkSize);
  // Only the used length is returned, not the spare room in the area.
  return bytes_at(file, position, m.used_length);
}

ParameterLines parameter_lines(const ParameterFile& file) {
  ParameterLines lines;
  std::size_t key_files = 0;
  for (const DataFileLine& d : file.data_files) {
    // Each index line counts as one key and each of its members as another.
    for (const IndexLine& x : d.indexes) key_files += 1 + x.members.size();
  }
  lines.push_back({number(file.start.buffer_count),
                   number(count_of(file.start.key_file_count, key_files)),
                   number(file.start.node_sectors),
                   number(count_of(file.start.data_file_count, file.data_files.size()))});
  auto add_segments = [&lines](const std::vector<SegmentLine>& segments) {
    for (const SegmentLine& s : segments) {
      lines.push_back({number(s.position), number(s.length), number(s.mode)});
    }
  };
  for (const DataFileLine& d : file.data_files) {
    std::size_t keys = 0;
    for (const IndexLine& x : d.indexes) keys += 1 + x.members.size();
    lines.push_back({number(d.number), d.name, number(d.record_length), number(d.extension_size),
                     number(d.file_mode), number(count_of(d.key_count, keys))});
    for (const IndexLine& x : d.indexes) {
      lines.push_back({number(x.key_number), x.name, number(x.key_length), number(x.key_type),
                       number(x.duplicate_flag), number(count_of(x.member_count, x.members.size())),
                       number(x.extension_size), number(x.file_mode), number(x.null_key_flag),
                       number(x.null_key_char),
                       number(count_of(x.segment_count, x.segments.size()))});
      add_segments(x.segments);
      std::int32_t k = 0;
      for (const MemberLine& m : x.members) {
        ++k;
        // A member without its own key number takes the next ones after its index: key 1 with one
        // member gives that member key 2.
        lines.push_back({number(m.key_number.value_or(x.key_number + k)), number(m.key_length),
                         number(m.key_type), number(m.duplicate_flag), number(m.null_key_flag),
                         number(m.null_key_char),
                         number(count_of(m.segment_count, m.segments.size()))});
        add_segments(m.segments);
      }
    }
  }
  return lines;
}

// The three layouts write the same fields in the same order and differ only in the white space
// between them.
std::string render(const ParameterLines& lines, Layout layout) {
  std::string text;
  bool first = true;
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      switch (layout) {
        case Layout::kLinePerLine:
          if (i > 0) text += ' ';
          break;
        case Layout::kOneLine:
          // Blanks and tabs in varying numbers: the reader must not care which.
          if (!first) text += (i == 0) ? "\t " : " ";
          break;
        case Layout::kFieldPerLine:
          break;
      }
      text += line[i];
      if (layout == Layout::kFieldPerLine) text += '\n';
      first = false;
    }
    if (layout == Layout::kLinePerLine) text += '\n';
  }
  if (layout == Layout::kOneLine) text += '\n';
  return text;
}

std::string parameter_text(const ParameterFile& file, Layout layout) {
  return render(parameter_lines(file), layout);
}

}  // namespace qv::enginefile
