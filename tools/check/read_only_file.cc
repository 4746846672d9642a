// tools/check/read_only_file.cc: windowed positioned reads over Platform::open_read_only.
#include "tools/check/read_only_file.h"

#include <algorithm>
#include <cstring>

#include "files/file_header.h"

namespace qv::check {

bool ReadOnlyFile::open(const char* name) {
  close();
  const int h = os_.open_read_only(name);
  if (h < 0) return false;
  const long long s = os_.file_size(h);
  if (s < 0) {
    os_.close(h);
    return false;
  }
  handle_ = h;
  true_size_ = static_cast<std::uint64_t>(s);
  size_ = std::min<std::uint64_t>(true_size_, kLargestFileSize);
  window_start_ = 0;
  window_length_ = 0;
  last_end_ = 0;
  continued_reads_ = 0;
  read_failed_ = false;
  return true;
}

void ReadOnlyFile::close() {
  if (handle_ >= 0) os_.close(handle_);
  handle_ = -1;
  size_ = 0;
  true_size_ = 0;
  window_length_ = 0;
}

bool ReadOnlyFile::fill(std::uint64_t position) {
  window_length_ = 0;
  if (window_.empty()) window_.resize(kWindowSize);
  const std::uint64_t want = std::min<std::uint64_t>(kWindowSize, size_ - position);
  if (!os_.seek(handle_, static_cast<std::uint32_t>(position))) {
    read_failed_ = true;
    return false;
  }
  const long got = os_.read(handle_, window_.data(), static_cast<std::size_t>(want));
  if (got < 0 || static_cast<std::uint64_t>(got) != want) {
    read_failed_ = true;
    return false;
  }
  window_start_ = position;
  window_length_ = static_cast<std::uint32_t>(want);
  return true;
}

bool ReadOnlyFile::read_direct(std::uint64_t position, std::uint8_t* out, std::uint32_t count) {
  if (!os_.seek(handle_, static_cast<std::uint32_t>(position))) {
    read_failed_ = true;
    return false;
  }
  const long got = os_.read(handle_, out, count);
  if (got < 0 || static_cast<std::uint64_t>(got) != count) {
    read_failed_ = true;
    return false;
  }
  return true;
}

bool ReadOnlyFile::read_at(std::uint64_t position, void* out, std::uint32_t count) {
  if (handle_ < 0 || !holds(position, count)) return false;
  auto* dest = static_cast<std::uint8_t*>(out);
  // A read at or a little past the end of the previous one continues it. The second such read
  // in a row belongs to a forward scan (records read one after another, marks with the bytes of
  // their areas skipped) and fills a window; a single continuation is a look-up that reads a
  // mark and then its record, and takes just its bytes.
  if (position >= last_end_ && position - last_end_ < kWindowSize / 4) {
    if (continued_reads_ < 2) ++continued_reads_;
  } else {
    continued_reads_ = 0;
  }
  last_end_ = position + count;
  const bool in_window =
      position >= window_start_ && position + count <= window_start_ + window_length_;
  if (!in_window && continued_reads_ < 2) return read_direct(position, dest, count);
  while (count > 0) {
    if (position < window_start_ || position >= window_start_ + window_length_) {
      if (!fill(position)) return false;
    }
    const auto offset = static_cast<std::uint32_t>(position - window_start_);
    const std::uint32_t n = std::min(count, window_length_ - offset);
    std::memcpy(dest, window_.data() + offset, n);
    dest += n;
    position += n;
    count -= n;
  }
  return true;
}

}  // namespace qv::check
