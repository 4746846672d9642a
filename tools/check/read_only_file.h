// tools/check/read_only_file.h: positioned reads of one engine file, opened for reading only.
// The checker never writes: every file it looks at is opened with Platform::open_read_only and
// read through one of these. The second read in a row that continues at or shortly after the
// previous one fills a window of the file, so that sequential scans cost one platform read per
// window instead of one per record; any other read takes just the bytes asked for, so that
// look-ups at scattered positions (a mark, then its record) do not drag in a window each.
// Memory: one window, fixed.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace qv::check {

class ReadOnlyFile {
 public:
  static constexpr std::uint32_t kWindowSize = 32768;

  explicit ReadOnlyFile(Platform& os) : os_(os) {}
  ~ReadOnlyFile() { close(); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `name` for reading and learns its size. False when it cannot be opened or sized.
  bool open(const char* name);
  void close();
  bool is_open() const { return handle_ >= 0; }

  // The file's size in bytes as learnt at open, capped at kLargestFileSize (no engine position
  // reaches beyond kLargestPosition), and as the file system gives it.
  std::uint64_t size() const { return size_; }
  std::uint64_t true_size() const { return true_size_; }

  // True when the `count` bytes at `position` lie inside the file (64-bit sum: no wrap).
  bool holds(std::uint64_t position, std::uint64_t count) const {
    return position <= size_ && count <= size_ - position;
  }

  // Reads exactly `count` bytes at `position` into `out`. False, with `out` untouched or partly
  // filled, when the bytes do not all lie inside the file or the platform fails; a read error is
  // remembered (read_failed) so that the caller can tell damage from an I/O failure.
  bool read_at(std::uint64_t position, void* out, std::uint32_t count);
  bool read_failed() const { return read_failed_; }

 private:
  bool fill(std::uint64_t position);
  bool read_direct(std::uint64_t position, std::uint8_t* out, std::uint32_t count);

  Platform& os_;
  int handle_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t true_size_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint32_t window_length_ = 0;
  std::uint64_t last_end_ = 0;  // one past the previous read
  int continued_reads_ = 0;      // reads in a row that continued the one before, at most 2
  bool read_failed_ = false;
};

}  // namespace qv::check
