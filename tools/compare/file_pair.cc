// tools/compare/file_pair.cc: windowed reads of two files through the Platform.
#include "tools/compare/file_pair.h"

#include <algorithm>

namespace qv::compare {

namespace {
// Platform::seek refuses positions from here on; no engine position reaches them.
constexpr std::uint64_t kPositionLimit = 0x80000000u;
}  // namespace

FilePair::~FilePair() {
  // A handle stays negative until its open succeeds, so a pair that opened only its first file
  // closes just that one.
  for (File& f : files_) {
    if (f.handle >= 0) os_.close(f.handle);
  }
}

bool FilePair::open_one(File& f, const std::string& name) {
  f.name = name;
  f.handle = os_.open_read_only(name.c_str());
  if (f.handle < 0) {
    error_ = "cannot open " + name;
    return false;
  }
  const long long size = os_.file_size(f.handle);
  if (size < 0) {
    error_ = "cannot learn the size of " + name;
    return false;
  }
  // bytes_at narrows positions to 32 bits for seek, and this bound keeps them intact. A file of
  // exactly 0x80000000 bytes passes, since its last byte is at 0x7FFFFFFF.
  if (static_cast<std::uint64_t>(size) > kPositionLimit) {
    error_ = name + " is longer than any engine file can be";
    return false;
  }
  f.size = static_cast<std::uint64_t>(size);
  f.window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, f.size)));
  return true;
}

bool FilePair::open(const std::string& a, const std::string& b) {
  return open_one(files_[0], a) && open_one(files_[1], b);
}

const std::uint8_t* FilePair::bytes_at(File& f, std::uint64_t position, std::uint32_t count) {
  if (position < f.window_start || position + count > f.window_start + f.window_length) {
    // The reads below overwrite the buffer, so the old range is given up first: after a failed
    // refill the window counts as empty and the next read loads it again.
    f.window_length = 0;
    // Near the end of the file the window is shorter. It still covers count, because count is at
    // most kLargestRead and position + count does not pass the file's end; a position past the end
    // would wrap this subtraction.
    const std::uint64_t want = std::min<std::uint64_t>(kWindowSize, f.size - position);
    if (!os_.seek(f.handle, static_cast<std::uint32_t>(position))) return nullptr;
    // A platform may move fewer bytes than asked for; only none at all before the end is a fault.
    std::uint64_t got = 0;
    while (got < want) {
      const long n =
          os_.read(f.handle, f.window.data() + got, static_cast<std::size_t>(want - got));
      if (n <= 0) return nullptr;
      got += static_cast<std::uint64_t>(n);
    }
    f.window_start = position;
    f.window_length = want;
  }
  return f.window.data() + (position - f.window_start);
}

bool FilePair::read(std::uint64_t position, std::uint32_t count, const std::uint8_t*& a,
                    const std::uint8_t*& b) {
  // Each file has its own window, so refilling the second leaves the pointer into the first valid.
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* p = bytes_at(files_[i], position, count);
    if (p == nullptr) {
      error_ = "cannot read " + files_[i].name + " at " + std::to_string(position);
      return false;
    }
    (i == 0 ? a : b) = p;
  }
  return true;
}

bool FilePair::first_difference(std::uint64_t begin, std::uint64_t end,
                                std::optional<std::uint64_t>& at) {
  at.reset();
  while (begin < end) {
    // A range of 100000 bytes is read as 65536 and then 34464, which keeps within the limit that
    // read sets on count.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kLargestRead, end - begin));
    const std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    if (!read(begin, count, a, b)) return false;
    const auto [pa, pb] = std::mismatch(a, a + count, b);
    if (pa != a + count) {
      at = begin + static_cast<std::uint64_t>(pa - a);
      return true;
    }
    begin += count;
  }
  return true;
}

}  // namespace qv::compare
