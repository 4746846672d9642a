// tools/compare/engine_file_compare.cc: the walks over the three kinds of engine file.
// Every walk keeps to the bytes both files have; the lengths are compared last, so that a file
// cut short is reported where it ends unless an earlier byte differs.
#include "tools/compare/engine_file_compare.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "btree/node_buffer.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "tools/compare/field_names.h"
#include "tools/compare/file_kind.h"
#include "tools/compare/file_pair.h"
#include "tools/compare/node_compare.h"

namespace qv::compare {

namespace {

// The most additional members an index file has.
constexpr int kMaxMembers = 31;

// What the byte at a file offset is in, for the report.
using Namer = std::function<std::string(std::uint64_t offset)>;

std::string number(std::uint64_t n) { return std::to_string(n); }

// Runs the comparison steps over one open FilePair, which must outlive it, and keeps the outcome
// in result. result starts as kSame. A caller must stop at the first false, because a later step
// that finds a difference would overwrite the earlier one.
class Walk {
 public:
  explicit Walk(FilePair& files) : files_(files) {}

  // Each step compares what it is given and is true while the files are still the same; on the
  // first difference or failure it records the outcome and is false.
  bool bytes(std::uint64_t begin, std::uint64_t end, const Namer& name);
  bool node(std::uint64_t position, std::uint16_t node_size, std::span<const TreeShape> trees,
            const std::string& node_name);
  // The host or data file header at 0, or member k's at 64 * k.
  bool header(std::uint64_t position, const std::string& prefix);
  bool read_header(std::uint64_t position, FileHeader& h);
  // The lengths, after everything else agreed.
  void finish();

  bool index_file(const FileHeader& host);
  bool variable_file(const FileHeader& h);
  bool fixed_file(const FileHeader& h);

  Comparison result;

 private:
  // Returns false so that a step can record a read failure and stop in one statement.
  bool failed() {
    result = comparison_error(files_.error());
    return false;
  }
  FilePair& files_;
};

// Compares [begin, end) cut to the length both files share, so a range wholly past the shorter
// file counts as equal and is left to finish. The name is built only once a difference is found.
bool Walk::bytes(std::uint64_t begin, std::uint64_t end, const Namer& name) {
  end = std::min(end, files_.common());
  if (begin >= end) return true;
  std::optional<std::uint64_t> at;
  if (!files_.first_difference(begin, end, at)) return failed();
  if (!at) return true;
  result = difference_at(*at, name(*at));
  return false;
}

bool Walk::header(std::uint64_t position, const std::string& prefix) {
  return bytes(position, position + kFileHeaderSize, [&](std::uint64_t at) {
    return prefix + "header field " + file_header_field(static_cast<int>(at - position));
  });
}

// Takes the bytes of the first file for both, which holds because callers run header on the same
// position first. They also make sure that the whole header lies within the common length.
bool Walk::read_header(std::uint64_t position, FileHeader& h) {
  const std::uint8_t* a = nullptr;
  const std::uint8_t* b = nullptr;
  if (!files_.read(position, kFileHeaderSize, a, b)) return failed();
  std::memcpy(h.bytes.data(), a, kFileHeaderSize);
  return true;
}

// Reads both nodes whole and leaves it to compare_nodes which bytes count. Its offset is relative
// to the node: a difference at byte 30 of the node at 512 is reported at 542. Callers pass only
// nodes that lie wholly within the common length.
bool Walk::node(std::uint64_t position, std::uint16_t node_size, std::span<const TreeShape> trees,
                const std::string& node_name) {
  const std::uint8_t* a = nullptr;
  const std::uint8_t* b = nullptr;
  if (!files_.read(position, node_size, a, b)) return failed();
  const std::optional<NodeDifference> d = compare_nodes(a, b, node_size, trees);
  if (!d) return true;
  result = difference_at(position + d->offset, node_name + ": " + d->what);
  return false;
}

void Walk::finish() {
  if (files_.size_a() == files_.size_b()) return;
  result =
      difference_at(files_.common(), "file length: the first file has " + number(files_.size_a()) +
                                         " bytes, the second " + number(files_.size_b()));
}

// Names a byte after logical_end, or one before it that no walk step could place.
Namer past_logical_end(std::uint32_t logical_end, std::string before) {
  // logical_end is itself the last offset inside the data, hence the strict comparison. Both
  // values are captured by copy because the returned Namer outlives this call.
  return [logical_end, before = std::move(before)](std::uint64_t at) {
    if (at > logical_end) return "byte past logical_end " + number(logical_end);
    return before;
  };
}

bool Walk::fixed_file(const FileHeader& h) {
  const std::uint32_t length = h.record_length();
  // A record_length of 0 has no slots and would divide by zero in the naming below, so everything
  // after the header is then one plain range.
  const std::uint32_t first = length == 0 ? kFileHeaderSize : first_slot_position(length);
  if (!bytes(kFileHeaderSize, first,
             [](std::uint64_t) { return std::string("header area past the header"); })) {
    return false;
  }
  return bytes(first, files_.common(), [&](std::uint64_t at) {
    if (length == 0) return std::string("byte of a file with record_length 0");
    // Rounds down to the start of the slot: with first at 512 and length 100, offset 735 gives 512
    // + 2 * 100 = 712, byte 23.
    const std::uint64_t slot = first + (at - first) / length * length;
    std::string what = "record slot at " + number(slot) + ", byte " + number(at - slot);
    if (at > h.logical_end()) what += " (past logical_end " + number(h.logical_end()) + ")";
    return what;
  });
}

bool Walk::index_file(const FileHeader& host) {
  const int members = host.member_count();
  const std::uint16_t node_size = host.node_size();
  // Must come before the division by node_size and the loop over the members. With such values the
  // node positions cannot be worked out, so the rest is compared as plain bytes.
  if (members < 0 || members > kMaxMembers || node_size <= kNodeHeaderSize) {
    return bytes(kFileHeaderSize, files_.common(), [&](std::uint64_t) {
      return "byte of an index file with member_count " + std::to_string(members) +
             " and node_size " + number(node_size) + ", compared byte for byte";
    });
  }
  const std::uint64_t headers_end =
      static_cast<std::uint64_t>(kFileHeaderSize) * static_cast<std::uint64_t>(members + 1);
  // Rounds up to a node boundary: with 2 members the headers end at 192, and a node_size of 512
  // puts the first node at 512.
  const std::uint64_t area = (headers_end + node_size - 1) / node_size * node_size;
  std::vector<TreeShape> trees{tree_shape(host, node_size)};
  for (int k = 1; k <= members; ++k) {
    const auto at = static_cast<std::uint64_t>(kFileHeaderSize * k);
    if (!header(at, "member " + std::to_string(k) + " ")) return false;
    // header passes a member header that the shorter file cuts off, but read_header needs all of
    // it. The shortened trees list is then never used, since the node area begins beyond the
    // common length too.
    if (at + kFileHeaderSize > files_.common()) break;
    FileHeader member;
    if (!read_header(at, member)) return false;
    trees.push_back(tree_shape(member, node_size));
  }
  if (!bytes(headers_end, area,
             [](std::uint64_t) { return std::string("header area past the member headers"); })) {
    return false;
  }
  // logical_end is inclusive, so one is added, in 64 bits so that the largest 32-bit value does
  // not wrap to 0.
  const std::uint64_t nodes_end =
      std::min<std::uint64_t>(files_.common(), static_cast<std::uint64_t>(host.logical_end()) + 1);
  std::uint64_t at = area;
  // at stays on the first byte not covered by a whole node. With area 512, node_size 512 and
  // nodes_end 1300, the node at 512 is walked and the bytes from 1024 on are compared plainly
  // below.
  for (; at + node_size <= nodes_end; at += node_size) {
    if (!node(at, node_size, trees, "node at " + number(at))) return false;
  }
  return bytes(at, files_.common(),
               past_logical_end(host.logical_end(),
                                "byte of a partial node at " + number(at) + " before logical_end"));
}

bool Walk::variable_file(const FileHeader& h) {
  const std::uint16_t node_size = h.node_size();
  // The first record mark lies at node_size, so a smaller value would place it inside the header.
  if (node_size < kFileHeaderSize) {
    return bytes(kFileHeaderSize, files_.common(), [&](std::uint64_t) {
      return "byte of a variable-length data file with node_size " + number(node_size) +
             ", compared byte for byte";
    });
  }
  if (!bytes(kFileHeaderSize, node_size,
             [](std::uint64_t) { return std::string("header area past the header"); })) {
    return false;
  }
  const TreeShape trees[] = {tree_shape(h, node_size)};
  const std::uint64_t data_end =
      std::min<std::uint64_t>(files_.common(), static_cast<std::uint64_t>(h.logical_end()) + 1);
  std::uint64_t mark_at = node_size;
  while (mark_at + kRecordMarkSize <= data_end) {
    const std::uint64_t area = mark_at + kRecordMarkSize;
    const std::string area_name = "area at " + number(area);
    if (!bytes(mark_at, area, [&](std::uint64_t at) {
          return area_name + ": record mark field " +
                 record_mark_field(static_cast<int>(at - mark_at));
        })) {
      return false;
    }
    const std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    if (!files_.read(mark_at, kRecordMarkSize, a, b)) return failed();
    // The mark was just found equal in both files, so decoding the first file's copy serves for
    // both.
    const RecordMark mark = decode_record_mark(a);
    const std::uint64_t end = area + mark.area_length;
    // The next mark is found only through this area's length, so the walk cannot go on past an
    // unknown mark or an area that is not whole. mark_at still points at this mark, and the tail
    // comparison starts there.
    if (!is_known_mark(mark) || end > data_end) break;
    if (mark.mark == kMarkNode && mark.area_length == node_size && mark.used_length == node_size) {
      if (!node(area, node_size, trees, "free-space index node at " + number(area))) return false;
    } else {
      const char* kind = mark.mark == kMarkActive ? "active record"
                         : mark.mark == kMarkFree
                             ? "free area"
                             : "node mark of another length, compared byte for byte";
      if (!bytes(area, end, [&](std::uint64_t at) {
            return area_name + " (" + kind + "), byte " + number(at - area);
          })) {
        return false;
      }
    }
    // The next mark follows the area directly: a mark at 512 has its area at 518, and an
    // area_length of 100 puts the next mark at 618.
    mark_at = end;
  }
  return bytes(mark_at, files_.common(),
               past_logical_end(h.logical_end(), "byte from " + number(mark_at) +
                                                     " on, where no whole area of a known kind "
                                                     "lies before logical_end"));
}

}  // namespace

// The header is compared before anything else because the kind and the layout of each walk are
// read from it, and one copy can steer the walk through both files only once it is equal.
Comparison compare_engine_files(Platform& os, const std::string& a, const std::string& b) {
  FilePair files(os);
  if (!files.open(a, b)) return comparison_error(files.error());
  Walk walk(files);
  // Too short for a header in at least one file, so no kind can be told and the shared bytes are
  // compared plainly.
  if (files.common() < kFileHeaderSize) {
    if (walk.bytes(0, files.common(), [](std::uint64_t at) {
          return "byte " + number(at) + " of a file shorter than a header";
        })) {
      walk.finish();
    }
    return walk.result;
  }
  if (!walk.header(0, "")) return walk.result;
  FileHeader h;
  if (!walk.read_header(0, h)) return walk.result;
  bool same = false;
  switch (file_kind(h)) {
    case FileKind::kIndex:
      same = walk.index_file(h);
      break;
    case FileKind::kVariableData:
      same = walk.variable_file(h);
      break;
    case FileKind::kFixedData:
      same = walk.fixed_file(h);
      break;
    case FileKind::kUnknown:
      same = walk.bytes(kFileHeaderSize, files.common(), [](std::uint64_t at) {
        return "byte " + number(at) + " of a file of no known kind";
      });
      break;
  }
  // Lengths are looked at only when all steps agreed, so an earlier difference or a read error is
  // kept.
  if (same) walk.finish();
  return walk.result;
}

}  // namespace qv::compare
