// tests/files/file_fixture.h: small builders for engine files in the in-memory platform.
// Headers are made through the FileHeader accessors and laid out at 64 * k, as the engine
// writes them; a test changes one field to show one fault.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/engine.h"
#include "tools/fixtures/fake_platform.h"
#include "tests/support/fatal_output.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// A clean, current header of a fixed-length data file.
inline FileHeader fixed_header(std::uint16_t record_length = 20) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_record_length(record_length);
  h.set_extension_size(512);
  h.set_file_type(kFileTypeFixed);
  h.set_duplicate_flag(1);
  h.set_logical_end(63);
  h.set_physical_end(63);
  return h;
}

// A clean, current header of a variable-length data file with a 128-byte free-space index.
inline FileHeader variable_header() {
  FileHeader h = fixed_header();
  h.set_file_type(kFileTypeVariable);
  h.set_file_mode(kModeVariable);
  h.set_node_size(128);
  h.set_key_length(6);
  h.set_logical_end(127);
  h.set_physical_end(127);
  return h;
}

// A clean, current host index header with `members` additional members.
inline FileHeader index_header(std::int16_t members = 0, std::uint16_t node_size = 512,
                               std::int16_t key_length = 10) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  h.set_extension_size(1024);
  h.set_file_type(kFileTypeIndex);
  h.set_key_length(key_length);
  h.set_member_count(members);
  h.set_logical_end(node_size - 1u);
  h.set_physical_end(node_size - 1u);
  h.set_branch_byte_limit(static_cast<std::uint16_t>(node_size - 14));
  return h;
}

// Member k's header of an index file.
inline FileHeader member_header(std::int16_t k, std::uint16_t node_size = 512,
                                std::int16_t key_length = 8) {
  FileHeader h = index_header(0, node_size, key_length);
  h.set_member_count(-1);
  h.set_member_number(k);
  h.set_file_mode(0xFFFF);
  h.set_extension_size(0xFFFF);
  h.set_logical_end(0xFFFFFFFF);
  h.set_physical_end(0xFFFFFFFF);
  return h;
}

// The headers at 64 * k, the file zero-padded to `size` bytes (at least the headers).
inline Bytes file_of(const std::vector<FileHeader>& headers, std::size_t size = 0) {
  Bytes b(std::max(size, headers.size() * kFileHeaderSize), 0);
  for (std::size_t k = 0; k < headers.size(); ++k) {
    std::memcpy(b.data() + k * kFileHeaderSize, headers[k].bytes.data(), kFileHeaderSize);
  }
  return b;
}

// The header stored at slot k of a file image.
inline FileHeader header_at(const Bytes& file, int k) {
  FileHeader h;
  std::memcpy(h.bytes.data(), file.data() + k * kFileHeaderSize, kFileHeaderSize);
  return h;
}

// No file block in use and no handle open, on the platform or in the engine's count.
inline void expect_no_file_held(const Engine& e, const FakePlatform& os) {
  for (int i = 0; i < e.file_count; ++i) EXPECT_EQ(e.file_blocks[i].status, 'n') << i;
  EXPECT_EQ(os.open_handles(), 0);
  EXPECT_EQ(e.open_handle_count, 0);
}

}  // namespace qv::test
