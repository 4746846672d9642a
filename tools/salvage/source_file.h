// tools/salvage/source_file.h: one damaged input file, read through the platform, read-only.
// Bytes are read in large pieces into a window of fixed size; when a piece cannot be read it is
// read again sector by sector, so that only the sectors that really fail are lost. A lost sector
// reads as zero bytes and is remembered as an unreadable range, which the caller asks about
// before it trusts any byte. Memory: one window, fixed, and the unreadable ranges that touch it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace qv::salvage {

// A range of bytes [begin, end) of a file.
struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - begin; }
};

class SourceFile {
 public:
  static constexpr std::uint32_t kSector = 512;
  static constexpr std::uint32_t kPiece = 1u << 20;  // bytes asked of the platform at once
  static constexpr std::uint32_t kWindow = 4u << 20;
  // No engine position reaches 0x80000000; bytes from there on cannot be addressed.
  static constexpr std::uint64_t kLargestFile = 0x80000000u;

  explicit SourceFile(Platform& os);
  ~SourceFile() { close(); }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Opens `name` read-only and learns its size (capped at kLargestFile). False when it cannot.
  bool open(const char* name);
  void close();
  std::uint64_t size() const { return size_; }
  // Whether the file holds more bytes than can be addressed.
  bool oversized() const { return full_size_ > size_; }
  std::uint64_t full_size() const { return full_size_; }

  // The bytes [position, position + count), which must lie inside the file, count at most
  // kWindow. Bytes of unreadable sectors are 0. Valid until the next call of view.
  const std::uint8_t* view(std::uint64_t position, std::uint32_t count);
  // Whether every byte of [position, position + count) could be read. REQUIRES: a view of the
  // same bytes was taken since the last view of other bytes (the window holds them).
  bool readable(std::uint64_t position, std::uint64_t count) const;
  // The unreadable parts of [position, position + count) in order; same REQUIRES as readable.
  void unreadable_parts(std::uint64_t position, std::uint64_t count,
                        std::vector<Range>& parts) const;

 private:
  void load(std::uint64_t start);
  void read_into(std::uint64_t from, std::uint64_t to);
  bool read_exact(std::uint64_t position, std::uint8_t* out, std::uint64_t count);
  void lose(std::uint64_t from, std::uint64_t to);

  Platform& os_;
  int handle_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t full_size_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_end_ = 0;
  std::vector<Range> unreadable_;  // sorted, disjoint, only those that touch the window
};

}  // namespace qv::salvage
