// tools/compare/file_pair.h: two files read side by side at the same positions, for reading only.
// Every comparison walks both files forwards at once, so each file is read through one window of
// kWindowSize bytes (less for a shorter file) that is refilled from the position asked for when a
// read leaves it; every byte comes through the Platform. Memory: two windows, fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::compare {

class FilePair {
 public:
  static constexpr std::uint32_t kWindowSize = 1u << 20;
  // The largest single read: a node or an area is never longer than 65535 bytes.
  static constexpr std::uint32_t kLargestRead = 1u << 16;

  explicit FilePair(Platform& os) : os_(os) {}
  ~FilePair();
  FilePair(const FilePair&) = delete;
  FilePair& operator=(const FilePair&) = delete;

  // Opens both files for reading and learns their sizes. False, with error() naming the file,
  // when either cannot be opened or sized.
  bool open(const std::string& a, const std::string& b);

  std::uint64_t size_a() const { return files_[0].size; }
  std::uint64_t size_b() const { return files_[1].size; }
  // The bytes both files have.
  std::uint64_t common() const { return size_a() < size_b() ? size_a() : size_b(); }

  // Points `a` and `b` at the `count` bytes at `position` of each file, valid until the next
  // read. False, with error() saying which file and where, when a read fails.
  // REQUIRES: position + count <= common(), count <= kLargestRead.
  bool read(std::uint64_t position, std::uint32_t count, const std::uint8_t*& a,
            const std::uint8_t*& b);

  // The first position in [begin, end) at which the files differ, or none. False, with
  // error(), when a read fails. REQUIRES: begin <= end <= common().
  bool first_difference(std::uint64_t begin, std::uint64_t end, std::optional<std::uint64_t>& at);

  const std::string& error() const { return error_; }

 private:
  struct File {
    std::string name;
    int handle = -1;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> window;
    std::uint64_t window_start = 0;
    std::uint64_t window_length = 0;
  };
  bool open_one(File& f, const std::string& name);
  const std::uint8_t* bytes_at(File& f, std::uint64_t position, std::uint32_t count);

  Platform& os_;
  File files_[2];
  std::string error_;
};

}  // namespace qv::compare
