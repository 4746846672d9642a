// tools/salvage/salvage_file.cc: the walks over a damaged data file.
//
// Both walks copy the input to the output byte for byte, in file order, so that every position
// in the new file is the same position in the old one; what they cannot trust they replace by
// something that holds no record (a deleted slot, a free area) and hand to the lost-and-found
// file. The header goes in last, at offset 0, when the file's end is known.
//
// Resuming after damage in a variable-length file. The walk follows the marks; at a mark it
// cannot follow it looks forward, byte by byte, for a place where a mark of a known kind whose
// lengths fit begins a chain of kConfirmingMarks such marks, each beginning where the area of
// the one before ends; a shorter chain counts only when it reaches the end of the data (two
// marks whose areas end where nothing but fill follows, or one that ends exactly at the end of
// the file or exactly behind the last byte that is not fill). Three marks: a record's own bytes
// may happen to hold one or two mark-like runs (a record that stores marks, a key of FA FA), but
// for three to chain by their lengths by chance is about one in 10^14 per byte of damage, while
// every real run of three areas is found. What the confirmation cannot tell apart: a run inside
// the damaged bytes whose length happens to end exactly on a real mark; then the records it
// spans are left out as damaged. A larger count would also make the last records before the
// end harder to find again; the end rule keeps them.
#include "tools/salvage/salvage_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "files/coding.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "tools/salvage/source_file.h"

namespace qv::salvage {

namespace {
struct WhyNames {
  const char* text;
  const char* key;
};
// In the order of Why.
constexpr WhyNames kWhyNames[] = {{"unreadable", "unreadable"},
                                  {"damaged marks", "damaged-marks"},
                                  {"cut off at the end", "cut-off"}};
}  // namespace

const char* why_text(Why why) { return kWhyNames[static_cast<int>(why)].text; }
const char* why_key(Why why) { return kWhyNames[static_cast<int>(why)].key; }

namespace {

constexpr int kConfirmingMarks = 3;
constexpr std::uint64_t kMarkBytes = kRecordMarkSize;
constexpr std::uint64_t kLongestArea = 0xFFFF;
constexpr std::uint32_t kChunk = SourceFile::kWindow / 2;  // bytes looked at in one view
constexpr std::uint16_t kMinVariableNodeSize = kFileHeaderSize;
constexpr std::uint16_t kSmallNodeSize = 128;
constexpr std::uint16_t kLargeNodeSize = 256;

class Salvager {
 public:
  Salvager(Platform& os, const SalvageTarget& target, OutputDirectory& out, FileResult& result)
      : os_(os),
        src_(os),
        target_(target),
        result_(result),
        out_(out),
        data_(out, target.name),
        lost_(out, target.name + kLostSuffix) {}

  bool run();

 private:
  // The old header, when it could be read at all.
  bool read_old_header();
  std::uint16_t choose_node_size();
  FileHeader new_header() const;

  void salvage_fixed();
  void salvage_variable();
  void find_data_end();
  bool valid_mark(std::uint64_t m, RecordMark& mark);
  bool confirmed(std::uint64_t q, bool by_end);
  bool resume_between(std::uint64_t from, std::uint64_t limit, std::uint64_t& resume,
                      bool by_end = true);
  void flush_pending();
  void free_areas(std::uint64_t from, std::uint64_t to);
  // Copies [from, to) of the input; unreadable bytes become zero and are reported.
  void copy_loose(std::uint64_t from, std::uint64_t to);
  // The header's place and the bytes behind it up to `area` (the first slot or the first mark).
  // False when the file ends before `area`: the new file is then just the header area.
  bool copy_header_area(std::uint64_t area);
  // Reports [from, to) as left out: unreadable parts as unreadable, the rest as `why`, whose
  // bytes go to the lost-and-found file when `keep` is set.
  void leave_out(std::uint64_t from, std::uint64_t to, Why why, bool keep);
  void note(std::uint64_t from, std::uint64_t to, Why why);
  void lose_piece(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t count);

  Platform& os_;
  SourceFile src_;
  const SalvageTarget& target_;
  FileResult& result_;
  OutputDirectory& out_;
  OutputFile data_;
  OutputFile lost_;
  FileHeader old_;
  bool old_readable_ = false;
  std::uint16_t node_size_ = 0;
  std::uint64_t data_end_ = 0;  // variable-length: where nothing but fill follows
  // The last whole, readable area, not yet written. When the mark behind it cannot be followed,
  // its mark may be the damaged one: a length that damage made longer swallows the marks
  // behind it. The unused bytes behind its record are searched first (a resume there cuts the
  // area and keeps the record), then the record's own bytes (a resume there leaves the area
  // out as damaged), and only then the bytes behind the mark that failed.
  struct Pending {
    bool held = false;
    std::uint64_t mark = 0;
    std::uint64_t end = 0;
    std::uint64_t used_end = 0;  // the end of the record's bytes (of the mark, for others)
  } pending_;
};

bool Salvager::run() {
  if (!src_.open(target_.name.c_str())) {
    result_.error = "cannot be opened for reading";
    return false;
  }
  result_.opened = true;
  result_.input_bytes = src_.size();
  result_.lost_name = target_.name + kLostSuffix;
  if (!data_.ok() || !lost_.ok()) return false;
  data_.take_owner_of(os_, target_.name, result_.warnings);
  lost_.take_owner_of(os_, target_.name, result_.warnings);
  old_readable_ = read_old_header();
  if (target_.variable) {
    salvage_variable();
  } else {
    salvage_fixed();
  }
  // Bytes beyond the last position a data file can address cannot belong to it.
  if (src_.oversized()) note(SourceFile::kLargestFile, src_.full_size(), Why::kCutOff);
  result_.output_bytes = data_.position();
  const FileHeader h = new_header();
  if (!lost_.finish()) return false;
  if (data_.finish(0, h.bytes.data(), h.bytes.size())) return true;
  (void)out_.remove(result_.lost_name);  // neither file of the pair stays without the other
  return false;
}

bool Salvager::read_old_header() {
  if (src_.size() < static_cast<std::uint64_t>(kFileHeaderSize)) return false;
  const std::uint8_t* p = src_.view(0, kFileHeaderSize);
  if (!src_.readable(0, kFileHeaderSize)) return false;
  std::memcpy(old_.bytes.data(), p, kFileHeaderSize);
  return true;
}

FileHeader Salvager::new_header() const {
  // The old header is believed when it is one of a data file of this kind at the present stamp;
  // then its mode, addition counter and reserved bytes are carried over.
  const std::int16_t type = target_.variable ? kFileTypeVariable : kFileTypeFixed;
  const bool believed = old_readable_ && old_.header_version() == kHeaderVersionCurrent &&
                        old_.file_type() == type &&
                        ((old_.file_mode() & kModeVariable) != 0) == target_.variable &&
                        old_.file_mode() <= 0xF;
  result_.header_believed = believed;
  FileHeader h;
  if (believed) {
    h = old_;
  } else {
    h.set_file_mode(static_cast<std::uint16_t>(target_.file_mode & 0xF));
  }
  h.set_header_version(kHeaderVersionCurrent);
  h.set_record_length(target_.record_length);
  h.set_extension_size(target_.extension_size);
  h.set_file_type(type);
  h.set_update_flag(kUpdateFlagInProgress);
  h.set_key_type(0);
  h.set_duplicate_flag(1);
  h.set_active_count(0);
  h.set_delete_chain(0);
  const auto end = static_cast<std::uint32_t>(data_.position() - 1);
  h.set_logical_end(end);
  h.set_physical_end(end);
  h.set_root_node(0);
  h.set_reserved_44(0);
  h.set_member_count(0);
  h.set_member_number(0);
  if (target_.variable) {
    // The free-space index's geometry as the rescan sets it (key length 6, duplicates).
    const auto branch = static_cast<std::uint16_t>(node_size_ - 14);
    const auto leaf_keys = static_cast<std::uint16_t>(branch / kSpaceKeyLength);
    h.set_node_size(node_size_);
    h.set_key_length(kSpaceKeyLength);
    h.set_branch_byte_limit(branch);
    h.set_branch_max_keys(static_cast<std::int16_t>(branch / (kSpaceKeyLength + 4)));
    h.set_leaf_max_keys(static_cast<std::int16_t>(leaf_keys));
    h.set_leaf_byte_limit(static_cast<std::uint16_t>((leaf_keys - 1) * kSpaceKeyLength));
  } else {
    h.set_node_size(0);
    h.set_key_length(0);
    h.set_branch_byte_limit(0);
    h.set_branch_max_keys(0);
    h.set_leaf_max_keys(0);
    h.set_leaf_byte_limit(0);
  }
  return h;
}

void Salvager::note(std::uint64_t from, std::uint64_t to, Why why) {
  if (from >= to) return;
  result_.left_out_bytes += to - from;
  if (!result_.left_out.empty()) {
    LeftOut& last = result_.left_out.back();
    if (last.why == why && last.offset + last.length == from) {
      last.length += to - from;
      return;
    }
  }
  ++result_.left_out_count;
  if (result_.left_out.size() < kShownRanges) result_.left_out.push_back(LeftOut{from, to - from, why});
}

void Salvager::lose_piece(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t count) {
  std::uint8_t prefix[8];
  store_u32_le(prefix, static_cast<std::uint32_t>(offset));
  store_u32_le(prefix + 4, static_cast<std::uint32_t>(count));
  lost_.append(prefix, sizeof prefix);
  lost_.append(bytes, static_cast<std::size_t>(count));
  ++result_.lost_pieces;
  result_.lost_bytes += count;
}

void Salvager::leave_out(std::uint64_t from, std::uint64_t to, Why why, bool keep) {
  std::vector<Range> bad;
  for (std::uint64_t c = from; c < to;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, to - c));
    const std::uint8_t* bytes = src_.view(c, n);
    bad.clear();
    src_.unreadable_parts(c, n, bad);
    std::uint64_t at = c;
    bad.push_back(Range{c + n, c + n});  // the end of the chunk closes the last readable part
    for (const Range& r : bad) {
      if (r.begin > at) {
        note(at, r.begin, why);
        if (keep) lose_piece(at, bytes + (at - c), r.begin - at);
      }
      note(r.begin, r.end, Why::kUnreadable);
      at = r.end;
    }
    c += n;
  }
}

void Salvager::copy_loose(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t c = from; c < to;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, to - c));
    const std::uint8_t* bytes = src_.view(c, n);
    data_.append(bytes, n);  // unreadable bytes read as zero
    std::vector<Range> bad;
    src_.unreadable_parts(c, n, bad);
    for (const Range& r : bad) note(r.begin, r.end, Why::kUnreadable);
    c += n;
  }
}

bool Salvager::copy_header_area(std::uint64_t area) {
  const std::uint64_t size = src_.size();
  // The header is written last; until then its place holds zero bytes.
  data_.append_repeated(0, kFileHeaderSize);
  if (size < kFileHeaderSize) {
    leave_out(0, size, Why::kCutOff, true);
    data_.append_repeated(0, area - kFileHeaderSize);
    return false;
  }
  if (!old_readable_) note(0, kFileHeaderSize, Why::kUnreadable);
  copy_loose(kFileHeaderSize, std::min(area, size));
  if (size >= area) return true;
  data_.append_repeated(0, area - size);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Fixed-length files: whole slots from the first slot on.

void Salvager::salvage_fixed() {
  const std::uint64_t size = src_.size();
  const std::uint64_t r = target_.record_length;
  const std::uint64_t first = first_slot_position(target_.record_length);
  if (!copy_header_area(first)) return;
  const std::uint64_t slots = (size - first) / r;
  const std::uint64_t end = first + slots * r;
  const std::uint64_t per_view = std::max<std::uint64_t>(1, kChunk / r);
  for (std::uint64_t p = first; p < end;) {
    const std::uint64_t n = std::min(per_view, (end - p) / r);
    const std::uint8_t* bytes = src_.view(p, static_cast<std::uint32_t>(n * r));
    if (src_.readable(p, n * r)) {
      data_.append(bytes, static_cast<std::size_t>(n * r));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (bytes[i * r] != kDeletedRecordByte) ++result_.records;
      }
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t s = p + i * r;
        if (src_.readable(s, r)) {
          data_.append(bytes + i * r, static_cast<std::size_t>(r));
          if (bytes[i * r] != kDeletedRecordByte) ++result_.records;
          continue;
        }
        // A slot with an unreadable byte holds no record the new file could vouch for.
        data_.append_repeated(kDeletedRecordByte, 1);
        data_.append_repeated(0, r - 1);
        leave_out(s, s + r, Why::kUnreadable, true);
        bytes = src_.view(p, static_cast<std::uint32_t>(n * r));  // leave_out may move the view
      }
    }
    p += n * r;
  }
  // A partial record at the end; fill that an extension left there holds nothing.
  if (end < size) {
    const std::uint8_t* tail = src_.view(end, static_cast<std::uint32_t>(size - end));
    bool only_fill = src_.readable(end, size - end);
    for (std::uint64_t i = 0; only_fill && i < size - end; ++i) only_fill = is_fill_byte(tail[i]);
    if (!only_fill) leave_out(end, size, Why::kCutOff, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Variable-length files: areas behind marks from node_size on.

void Salvager::find_data_end() {
  // Backwards from the end to the last byte that is not fill; an unreadable byte may be data.
  std::uint64_t end = src_.size();
  std::vector<Range> bad;
  while (end > 0) {
    const std::uint64_t from = end > kChunk ? end - kChunk : 0;
    const std::uint8_t* bytes = src_.view(from, static_cast<std::uint32_t>(end - from));
    bad.clear();
    src_.unreadable_parts(from, end - from, bad);
    std::uint64_t last = bad.empty() ? from : bad.back().end;
    for (std::uint64_t i = end; i > last; --i) {
      if (!is_fill_byte(bytes[i - 1 - from])) {
        last = i;
        break;
      }
    }
    if (last > from || !bad.empty()) {
      data_end_ = last;
      return;
    }
    end = from;
  }
  data_end_ = 0;
}

bool Salvager::valid_mark(std::uint64_t m, RecordMark& mark) {
  if (m + kMarkBytes > src_.size()) return false;
  const std::uint8_t* p = src_.view(m, kMarkBytes);
  if (!src_.readable(m, kMarkBytes)) return false;
  mark = decode_record_mark(p);
  if (m + kMarkBytes + mark.area_length > src_.size()) return false;
  switch (mark.mark) {
    case kMarkActive:
      return mark.used_length <= mark.area_length;
    case kMarkFree:
      return mark.used_length == 0;
    case kMarkNode:
      return mark.area_length == node_size_ && mark.used_length == node_size_;
    default:
      return false;
  }
}

bool Salvager::confirmed(std::uint64_t q, bool by_end) {
  std::uint64_t c = q;
  for (int n = 0; n < kConfirmingMarks; ++n) {
    // The chain reaches the end of the data: two marks that end in the fill, or one that ends
    // exactly at the end of the file or at the last byte that is not fill.
    if (n > 0 && c >= data_end_) {
      return by_end && (n >= 2 || c == data_end_ || c == src_.size());
    }
    RecordMark mark;
    if (!valid_mark(c, mark)) return false;
    c += kMarkBytes + mark.area_length;
  }
  return true;
}

bool Salvager::resume_between(std::uint64_t from, std::uint64_t limit, std::uint64_t& resume,
                              bool by_end) {
  limit = std::min(limit, data_end_);
  for (std::uint64_t c = from; c < limit;) {
    const std::uint64_t stop = std::min<std::uint64_t>(limit, c + kChunk);
    const std::uint64_t look = std::min<std::uint64_t>(src_.size(), stop + 1);
    const std::uint8_t* bytes = src_.view(c, static_cast<std::uint32_t>(look - c));
    for (std::uint64_t q = c; q < stop; ++q) {
      const std::uint8_t b = bytes[q - c];
      if ((b != 0xFA && b != 0xFB && b != 0xFD) || q + 1 >= look || bytes[q + 1 - c] != b) continue;
      if (confirmed(q, by_end)) {
        resume = q;
        return true;
      }
      bytes = src_.view(c, static_cast<std::uint32_t>(look - c));  // the confirmation moved it
    }
    c = stop;
  }
  return false;
}

void Salvager::flush_pending() {
  if (!pending_.held) return;
  pending_.held = false;
  const std::uint64_t m = pending_.mark;
  const std::uint8_t* bytes = src_.view(m, static_cast<std::uint32_t>(pending_.end - m));
  std::uint8_t mark[kRecordMarkSize];
  std::memcpy(mark, bytes, sizeof mark);
  const auto length = static_cast<std::uint16_t>(pending_.end - m - kMarkBytes);
  if (length != load_u16_le(mark + 2) && load_u16_le(mark) != kMarkActive) {
    // A node or free area cut short holds nothing: a free area (a node has its one length).
    encode_record_mark(RecordMark{kMarkFree, length, 0}, mark);
  }
  store_u16_le(mark + 2, length);
  data_.append(mark, sizeof mark);
  data_.append(bytes + kMarkBytes, static_cast<std::size_t>(pending_.end - m - kMarkBytes));
  if (load_u16_le(mark) == kMarkActive && load_u16_le(mark + 4) > 0) ++result_.records;
}

void Salvager::free_areas(std::uint64_t from, std::uint64_t to) {
  // Areas of at most 65535 bytes behind their marks; the last one takes what is left, and none
  // may be left with fewer than the 6 bytes of a mark.
  while (from < to) {
    std::uint64_t span = to - from;
    if (span > kMarkBytes + kLongestArea) {
      span = kMarkBytes + kLongestArea;
      if (to - from - span < kMarkBytes) span = to - from - kMarkBytes;
    }
    std::uint8_t mark[kRecordMarkSize];
    encode_record_mark(RecordMark{kMarkFree, static_cast<std::uint16_t>(span - kMarkBytes), 0},
                       mark);
    data_.append(mark, sizeof mark);
    data_.append_repeated(0, span - kMarkBytes);
    from += span;
  }
}

std::uint16_t Salvager::choose_node_size() {
  // The header's node size when the first mark lies behind it; else the node size a file is
  // created with for this engine, else the other one; else whatever the engine can take.
  const std::uint16_t preferred =
      target_.pool_node_size >= kLargeNodeSize ? kLargeNodeSize : kSmallNodeSize;
  const bool header_fits = old_readable_ && old_.node_size() >= kMinVariableNodeSize &&
                           old_.node_size() <= target_.pool_node_size;
  std::vector<std::uint16_t> candidates;
  if (header_fits) candidates.push_back(old_.node_size());
  candidates.insert(candidates.end(), {preferred, kSmallNodeSize, kLargeNodeSize});
  for (const std::uint16_t ns : candidates) {
    if (ns > target_.pool_node_size) continue;
    node_size_ = ns;
    RecordMark mark;
    if (valid_mark(ns, mark)) return ns;
  }
  return header_fits ? old_.node_size() : preferred;
}

void Salvager::salvage_variable() {
  const std::uint64_t size = src_.size();
  node_size_ = choose_node_size();
  result_.node_size = node_size_;
  find_data_end();
  if (!copy_header_area(node_size_)) return;
  std::uint64_t m = node_size_;
  while (m < data_end_) {
    RecordMark mark;
    if (valid_mark(m, mark)) {
      const std::uint64_t area_end = m + kMarkBytes + mark.area_length;
      (void)src_.view(m, static_cast<std::uint32_t>(area_end - m));
      flush_pending();
      if (src_.readable(m, area_end - m)) {
        const bool record = mark.mark == kMarkActive;
        pending_ = Pending{true, m, area_end, m + kMarkBytes + (record ? mark.used_length : 0)};
      } else {
        // The mark holds, so the walk goes on behind the area; the area itself becomes free.
        if (mark.mark == kMarkActive && mark.used_length > 0) {
          leave_out(m + kMarkBytes, area_end, Why::kUnreadable, true);
        } else {
          std::vector<Range> bad;
          src_.unreadable_parts(m, area_end - m, bad);
          for (const Range& r : bad) note(r.begin, r.end, Why::kUnreadable);
        }
        free_areas(m, area_end);
      }
      m = area_end;
      continue;
    }
    std::uint64_t resume = 0;
    if (pending_.held && pending_.used_end < m &&
        resume_between(pending_.used_end, m, resume)) {
      pending_.end = resume;
      flush_pending();
      m = resume;
      continue;
    }
    // Valid marks that resume inside the area's own bytes say that its mark was wrong (a length
    // that damage made as long as it could be swallows the areas behind it). A whole chain is
    // asked for here, never the shorter one that reaches the end: the record looked valid.
    if (pending_.held && pending_.mark + kMarkBytes < pending_.used_end &&
        resume_between(pending_.mark + kMarkBytes, pending_.used_end, resume, false)) {
      pending_.held = false;
      leave_out(pending_.mark, resume, Why::kDamagedMarks, true);
      free_areas(pending_.mark, resume);
      m = resume;
      continue;
    }
    flush_pending();
    // A mark that cannot be followed. A known kind whose area runs past the end of the file is
    // a record cut off, unless valid marks resume behind it.
    const bool past_end = m + kMarkBytes <= size && src_.readable(m, kMarkBytes) &&
                          (mark.mark == kMarkActive || mark.mark == kMarkFree ||
                           mark.mark == kMarkNode) &&
                          m + kMarkBytes + mark.area_length > size;
    if (m + kMarkBytes < data_end_ && resume_between(m + kMarkBytes, data_end_, resume)) {
      leave_out(m, resume, Why::kDamagedMarks, true);
      free_areas(m, resume);
      m = resume;
      continue;
    }
    if (past_end) {
      leave_out(m, size, Why::kCutOff, true);
    } else {
      leave_out(m, data_end_, m + kMarkBytes > size ? Why::kCutOff : Why::kDamagedMarks, true);
    }
    break;
  }
  flush_pending();
}

}  // namespace

FileResult salvage_data_file(Platform& os, const SalvageTarget& target, OutputDirectory& out) {
  FileResult result;
  result.name = target.name;
  result.variable = target.variable;
  Salvager s(os, target, out, result);
  result.written = s.run();
  if (!result.written && result.error.empty()) {
    result.error = "cannot write the output: " + out.last_error();
  }
  return result;
}

}  // namespace qv::salvage
