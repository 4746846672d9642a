// tools/salvage/source_file.cc: the window over the input and the sector-by-sector retry.
// A short read from a regular file means its end: a file that became shorter than it was at open
// is treated as unreadable from there on, never as shorter, so that the layout stays the one the
// size promised.
#include "tools/salvage/source_file.h"

#include <algorithm>
#include <cstring>

namespace qv::salvage {

SourceFile::SourceFile(Platform& os) : os_(os) {}

bool SourceFile::open(const char* name) {
  close();
  handle_ = os_.open_read_only(name);
  if (handle_ < 0) return false;
  const long long size = os_.file_size(handle_);
  if (size < 0) {
    close();
    return false;
  }
  full_size_ = static_cast<std::uint64_t>(size);
  size_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), kLargestFile);
  window_.assign(std::min<std::uint64_t>(kWindow, size_), 0);
  window_start_ = window_end_ = 0;
  unreadable_.clear();
  return true;
}

void SourceFile::close() {
  if (handle_ >= 0) (void)os_.close(handle_);  // read-only: nothing a refused close can lose
  handle_ = -1;
}

const std::uint8_t* SourceFile::view(std::uint64_t position, std::uint32_t count) {
  if (position < window_start_ || position + count > window_end_) load(position);
  return window_.data() + (position - window_start_);
}

void SourceFile::load(std::uint64_t start) {
  const std::uint64_t end = std::min<std::uint64_t>(size_, start + kWindow);
  // Bytes the present window already holds are moved, not read again: a sector that failed is
  // not asked for twice while the walk goes forward.
  std::uint64_t have_from = end;
  std::uint64_t have_to = end;
  if (start >= window_start_ && start < window_end_) {
    have_from = start;
    have_to = std::min(window_end_, end);
    std::memmove(window_.data(), window_.data() + (start - window_start_), have_to - have_from);
  }
  std::erase_if(unreadable_, [&](const Range& r) { return r.end <= start || r.begin >= end; });
  for (Range& r : unreadable_) r = Range{std::max(r.begin, start), std::min(r.end, end)};
  window_start_ = start;
  window_end_ = end;
  if (have_from == end) {
    read_into(start, end);
  } else {
    read_into(have_to, end);
  }
}

void SourceFile::read_into(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t piece = from; piece < to; piece += kPiece) {
    const std::uint64_t piece_end = std::min<std::uint64_t>(to, piece + kPiece);
    std::uint8_t* out = window_.data() + (piece - window_start_);
    if (read_exact(piece, out, piece_end - piece)) continue;
    // Again, one sector at a time (sectors counted from the start of the file).
    for (std::uint64_t s = piece; s < piece_end;) {
      const std::uint64_t s_end = std::min<std::uint64_t>(piece_end, (s / kSector + 1) * kSector);
      if (!read_exact(s, window_.data() + (s - window_start_), s_end - s)) lose(s, s_end);
      s = s_end;
    }
  }
}

bool SourceFile::read_exact(std::uint64_t position, std::uint8_t* out, std::uint64_t count) {
  if (!os_.seek(handle_, static_cast<std::uint32_t>(position))) return false;
  while (count > 0) {
    const long moved = os_.read(handle_, out, static_cast<std::size_t>(count));
    if (moved <= 0) return false;
    out += moved;
    count -= static_cast<std::uint64_t>(moved);
  }
  return true;
}

void SourceFile::lose(std::uint64_t from, std::uint64_t to) {
  std::memset(window_.data() + (from - window_start_), 0, to - from);
  if (!unreadable_.empty() && unreadable_.back().end == from) {
    unreadable_.back().end = to;
    return;
  }
  const auto at = std::upper_bound(unreadable_.begin(), unreadable_.end(), from,
                                   [](std::uint64_t p, const Range& r) { return p < r.begin; });
  unreadable_.insert(at, Range{from, to});
}

bool SourceFile::readable(std::uint64_t position, std::uint64_t count) const {
  const std::uint64_t end = position + count;
  for (const Range& r : unreadable_) {
    if (r.begin >= end) break;
    if (r.end > position) return false;
  }
  return true;
}

void SourceFile::unreadable_parts(std::uint64_t position, std::uint64_t count,
                                  std::vector<Range>& parts) const {
  const std::uint64_t end = position + count;
  for (const Range& r : unreadable_) {
    if (r.begin >= end) break;
    if (r.end > position) parts.push_back(Range{std::max(r.begin, position), std::min(r.end, end)});
  }
}

}  // namespace qv::salvage
