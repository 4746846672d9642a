// tests/rebuild/data_file_rescan_fixture.h: small byte builders for data file tests and an
// engine with one data file opened the way the examination opens it.
// Fixed-length files: header, empty bytes up to the first slot, slots, optional trailing bytes.
// Variable-length files: a header area of node_size bytes, then areas behind record marks, then
// optional fill. Checks that compare a file before and after a rescan live here too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "files/transfer.h"
#include "rebuild/data_file_rescan.h"
#include "rebuild/rebuild_context.h"
#include "tools/fixtures/fake_platform.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// A clean, current fixed-length header.
inline FileHeader fixed_header(std::uint16_t record_length) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_record_length(record_length);
  h.set_extension_size(512);
  h.set_file_type(kFileTypeFixed);
  h.set_duplicate_flag(1);
  return h;
}

// A clean, current variable-length header with a consistent free-space geometry.
inline FileHeader variable_header(std::uint16_t node_size) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  h.set_record_length(10);
  h.set_extension_size(256);
  h.set_file_mode(kModeVariable);
  h.set_file_type(kFileTypeVariable);
  h.set_duplicate_flag(1);
  h.set_key_length(kSpaceKeyLength);
  const auto branch = static_cast<std::uint16_t>(node_size - 14);
  h.set_branch_byte_limit(branch);
  h.set_branch_max_keys(static_cast<std::int16_t>(branch / 10));
  h.set_leaf_max_keys(static_cast<std::int16_t>(branch / 6));
  h.set_leaf_byte_limit(static_cast<std::uint16_t>((branch / 6 - 1) * 6));
  return h;
}

inline Bytes header_bytes(const FileHeader& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }

inline FileHeader header_of(const Bytes& file) {
  FileHeader h;
  std::memcpy(h.bytes.data(), file.data(), kFileHeaderSize);
  return h;
}

// An active record: first byte `first`, the rest `fill` (both must not be 0xFF for `first`).
inline Bytes active_record(std::uint16_t length, std::uint8_t first, std::uint8_t fill = 0x20) {
  Bytes b(length, fill);
  b[0] = first;
  return b;
}

// A deleted record whose link bytes hold `link` (any old value: the rescan ignores it).
inline Bytes deleted_record(std::uint16_t length, std::uint32_t link = 0xDEADBEEF) {
  Bytes b(length, 0x5A);
  b[0] = 0xFF;
  store_u32_le(b.data() + 1, link);
  return b;
}

// Header, unused bytes (0x00) up to the first slot, the records, then `trailing` bytes 0x77.
// The ends in the header are left as given.
inline Bytes fixed_file(const FileHeader& h, const std::vector<Bytes>& records,
                        std::size_t trailing = 0) {
  Bytes f = header_bytes(h);
  f.resize(first_slot_position(h.record_length()), 0);
  for (const Bytes& r : records) f.insert(f.end(), r.begin(), r.end());
  f.insert(f.end(), trailing, 0x77);
  return f;
}

struct Area {
  std::uint16_t mark;
  std::uint16_t area_length;
  std::uint16_t used_length;
  std::uint8_t fill = 0x41;  // the area's data bytes
};

inline Area free_area(std::uint16_t length) { return Area{kMarkFree, length, 0, 0x46}; }
inline Area record_area(std::uint16_t length, std::uint16_t used, std::uint8_t fill = 0x52) {
  return Area{kMarkActive, length, used, fill};
}
inline Area node_area(std::uint16_t node_size) {
  return Area{kMarkNode, node_size, node_size, 0x4E};
}

// Header area of node_size bytes (the header, then 0x00), the areas, then `tail` bytes of
// `tail_byte` (0xFF: the fill of an extension).
inline Bytes variable_file(const FileHeader& h, const std::vector<Area>& areas,
                           std::size_t tail = 0, std::uint8_t tail_byte = 0xFF) {
  Bytes f = header_bytes(h);
  f.resize(h.node_size(), 0);
  for (const Area& a : areas) {
    std::uint8_t raw[kRecordMarkSize];
    encode_record_mark(RecordMark{a.mark, a.area_length, a.used_length}, raw);
    f.insert(f.end(), raw, raw + kRecordMarkSize);
    f.insert(f.end(), a.area_length, a.fill);
  }
  f.insert(f.end(), tail, tail_byte);
  return f;
}

// Data positions of the areas as laid out by variable_file.
inline std::vector<std::uint32_t> area_positions(std::uint16_t node_size,
                                                 const std::vector<Area>& areas) {
  std::vector<std::uint32_t> out;
  std::uint32_t p = static_cast<std::uint32_t>(node_size) + kRecordMarkSize;
  for (const Area& a : areas) {
    out.push_back(p);
    p += static_cast<std::uint32_t>(a.area_length) + kRecordMarkSize;
  }
  return out;
}

inline RecordMark mark_at(const Bytes& file, std::uint32_t p) {
  return decode_record_mark(file.data() + p - kRecordMarkSize);
}

// An engine started with one data file under number `d`, opened like the examination opens it
// (outside the handle budget, header read, block 'y'), with a record buffer of the file's
// record length. P is FakePlatform or a test's own variant of it.
template <class P>
struct OpenDataFileOn {
  static constexpr const char* kName = "DATA.DAT";

  P os;
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;
  FileControlBlock* block = nullptr;

  explicit OpenDataFileOn(const Bytes& file, std::int16_t node_sectors = 2, std::int16_t d = 1,
                          std::int16_t buffers = 4) {
    os.files[kName] = file;
    EXPECT_EQ(start_engine_and_pool(pool, buffers, 3, node_sectors), kOk);
    block = &e.file_blocks[d];
    std::strcpy(block->file_name, kName);
    block->handle = open_handle(e, *block, kModePermanent);
    EXPECT_GE(block->handle, 0);
    EXPECT_EQ(transfer(e, Direction::kRead, *block, 0, block->header.bytes.data(), kFileHeaderSize),
              kOk);
    block->status = 'y';
    block->file_number = d;
    const std::uint16_t length = block->header.record_length();
    r.record_buffer = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, length));
    r.record_buffer_size = length;
  }

  Bytes& bytes() { return os.files[kName]; }
};
using OpenDataFile = OpenDataFileOn<FakePlatform>;

// A platform fault for a rescan's fault tests: the `at`-th call of its kind from now on fails.
// A short read moves the bytes the test names; a failed read moves none.
enum class Fault { kShortRead, kFailedRead, kFailedSeek, kFailedWrite };

struct FaultCase {
  const char* name;
  Fault fault;
  int at;  // the n-th call of its kind during the rescan
  Status want;
};

inline void arm_fault(FakePlatform& os, const FaultCase& c, long short_read_bytes) {
  switch (c.fault) {
    case Fault::kShortRead:
      os.short_read_at = os.read_calls + c.at;
      os.short_read_bytes = short_read_bytes;
      break;
    case Fault::kFailedRead:
      os.short_read_at = os.read_calls + c.at;
      os.short_read_bytes = 0;
      break;
    case Fault::kFailedSeek:
      os.fail_seek_at = os.seek_calls + c.at;
      break;
    case Fault::kFailedWrite:
      os.fail_write_at = os.write_calls + c.at;
      break;
  }
}

// Every slot of a fixed-length file after a rescan: an active record keeps every byte; a
// deleted record keeps its first byte and bytes 5 on; the bytes before the first slot and
// behind the last whole slot are untouched.
inline void expect_only_links_changed(const Bytes& before, const Bytes& after,
                                      std::uint16_t record_length) {
  ASSERT_EQ(before.size(), after.size());
  const std::size_t first = first_slot_position(record_length);
  for (std::size_t i = kFileHeaderSize; i < before.size(); ++i) {
    bool link_byte = false;
    if (i >= first) {
      const std::size_t slot = first + (i - first) / record_length * record_length;
      link_byte = slot + record_length <= before.size() && before[slot] == 0xFF && i - slot >= 1 &&
                  i - slot <= 4;
    }
    if (!link_byte) {
      ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
}

// A variable-length file after a rescan: below `data_end` (the end of the areas that the first
// pass walked) only the marks of areas that were not active records with data may differ; every
// data byte and every active record's mark is as it was. Behind it the new index may lie.
inline void expect_only_free_marks_changed(const Bytes& before, const Bytes& after,
                                           std::uint16_t node_size, const std::vector<Area>& areas,
                                           std::size_t data_end) {
  ASSERT_GE(after.size(), std::min(before.size(), data_end));
  const std::size_t limit = std::min(before.size(), data_end);
  std::vector<bool> may_change(limit, false);
  const std::vector<std::uint32_t> at = area_positions(node_size, areas);
  for (std::size_t k = 0; k < areas.size(); ++k) {
    const bool record = areas[k].mark == kMarkActive && areas[k].used_length != 0;
    if (record) continue;
    for (std::size_t i = at[k] - kRecordMarkSize; i < at[k] && i < limit; ++i) {
      may_change[i] = true;
    }
  }
  for (std::size_t i = kFileHeaderSize; i < limit; ++i) {
    if (!may_change[i]) {
      ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
}

}  // namespace qv::test
