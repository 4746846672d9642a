// tests/rebuild/key_loader_fixture.h: an engine on the in-memory platform set up the way the
// driver leaves it before an index step (work area, record buffer, key definitions, names of the
// run), byte builders for the data files the loader reads, and the walk of a loaded index.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/file_header.h"
#include "files/file_open.h"
#include "files/index_create.h"
#include "files/record_mark.h"
#include "rebuild/data_file_rescan.h"
#include "rebuild/rebuild_context.h"
#include "tools/fixtures/fake_platform.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kDataName = "DATA.DAT";
inline constexpr const char* kIndexName = "INDEX.IDX";
inline constexpr const char* kParameterName = "PARAMS.TXT";

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// `value` followed by the record position most significant byte first: the key of an index that
// takes duplicates.
inline Bytes with_position(Bytes value, std::uint32_t position) {
  value.resize(value.size() + 4);
  store_u32_be(value.data() + value.size() - 4, position);
  return value;
}

inline FileHeader header_of(const Bytes& file, int slot = 0) {
  FileHeader h;
  std::memcpy(h.bytes.data(), file.data() + kFileHeaderSize * slot, kFileHeaderSize);
  return h;
}

// A clean, current fixed-length data file: the records (each cut or padded with spaces to the
// record length; a first byte of 0xFF marks a deleted one) from the first slot on, the ends at
// the last record's last byte.
inline Bytes fixed_data_file(std::uint16_t record_length, const std::vector<Bytes>& records,
                             std::uint16_t extension_size = 512) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_record_length(record_length);
  h.set_extension_size(extension_size);
  h.set_file_type(kFileTypeFixed);
  h.set_duplicate_flag(1);
  std::int32_t active = 0;
  Bytes f(first_slot_position(record_length), 0);
  for (Bytes r : records) {
    r.resize(record_length, ' ');
    if (r[0] != 0xFF) ++active;
    f.insert(f.end(), r.begin(), r.end());
  }
  h.set_active_count(active);
  h.set_logical_end(static_cast<std::uint32_t>(f.size() - 1));
  h.set_physical_end(static_cast<std::uint32_t>(f.size() - 1));
  std::copy(h.bytes.begin(), h.bytes.end(), f.begin());
  return f;
}

// One area of a variable-length data file: its mark, its length and, for a record, the record
// bytes (used_length is their number unless given).
struct VarArea {
  std::uint16_t mark;
  std::uint16_t area_length;
  Bytes data;
  int used_length = -1;
};
inline VarArea record_area(const Bytes& record, std::uint16_t area_length = 0) {
  return VarArea{kMarkActive,
                 area_length != 0 ? area_length : static_cast<std::uint16_t>(record.size()),
                 record};
}
inline VarArea free_area(std::uint16_t length) { return VarArea{kMarkFree, length, {}}; }

// A variable-length data file: the header area of node_size bytes, the areas without gaps, the
// ends at the last area's last byte. The free-space index is not built: the loader passes its
// nodes over, and nothing here examines the file.
inline Bytes variable_data_file(std::uint16_t node_size, std::uint16_t record_length,
                                const std::vector<VarArea>& areas) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_node_size(node_size);
  h.set_record_length(record_length);
  h.set_extension_size(256);
  h.set_file_mode(kModeVariable);
  h.set_file_type(kFileTypeVariable);
  h.set_duplicate_flag(1);
  h.set_key_length(kSpaceKeyLength);
  Bytes f(node_size, 0);
  for (const VarArea& a : areas) {
    std::uint16_t used = 0;
    if (a.mark == kMarkActive) {
      used = static_cast<std::uint16_t>(a.used_length >= 0 ? a.used_length : int(a.data.size()));
    } else if (a.mark == kMarkNode) {
      used = a.area_length;
    }
    std::uint8_t raw[kRecordMarkSize];
    encode_record_mark(RecordMark{a.mark, a.area_length, used}, raw);
    f.insert(f.end(), raw, raw + kRecordMarkSize);
    Bytes body = a.data;
    body.resize(a.area_length, a.mark == kMarkActive ? 0x7E : 0xEE);
    f.insert(f.end(), body.begin(), body.end());
  }
  h.set_logical_end(static_cast<std::uint32_t>(f.size() - 1));
  h.set_physical_end(static_cast<std::uint32_t>(f.size() - 1));
  std::copy(h.bytes.begin(), h.bytes.end(), f.begin());
  return f;
}

// Data positions of the areas as variable_data_file lays them out.
inline std::vector<std::uint32_t> area_positions(std::uint16_t node_size,
                                                 const std::vector<VarArea>& areas) {
  std::vector<std::uint32_t> at;
  std::uint32_t p = std::uint32_t{node_size} + kRecordMarkSize;
  for (const VarArea& a : areas) {
    at.push_back(p);
    p += std::uint32_t{a.area_length} + kRecordMarkSize;
  }
  return at;
}

inline KeySegment segment(std::int16_t position, std::int16_t length, std::uint16_t mode = 0) {
  return KeySegment{position, length, mode};
}

// Key k of data file d, as the parameter file reader stores it.
inline void define_key(RebuildContext& r, std::int16_t k, std::int16_t d,
                       std::initializer_list<KeySegment> segments, std::int16_t null_key_flag = 0,
                       std::uint8_t null_key_char = ' ') {
  KeyDefinition& def = r.keys.by_number[k];
  def = KeyDefinition{};
  int i = 0;
  for (const KeySegment& s : segments) def.segments[i++] = s;
  if (i < kMaxSegments) def.segments[i].segment_position = -1;
  def.key_data_file = d;
  def.null_key_flag = null_key_flag;
  def.null_key_char = null_key_char;
}

// An engine started as the driver starts it, with the run's work area and a record buffer.
struct Rig {
  FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;

  explicit Rig(std::int16_t node_sectors = 4, std::int16_t buffers = 8, std::int16_t files = 12) {
    EXPECT_EQ(start_engine_and_pool(pool, buffers, files, node_sectors), kOk);
    r.work_area = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, kWorkAreaSize));
    r.work_area_size = kWorkAreaSize;
    std::strcpy(r.parameter_file_name, kParameterName);
  }

  // The driver sizes the record buffer from the data file line before the data file step.
  void size_record_buffer(std::uint16_t size) {
    release_block(e, r.record_buffer);
    r.record_buffer = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, size));
    r.record_buffer_size = size;
  }
  // The driver records every data file name right after reading its line.
  void use_name(const char* name) {
    std::strcpy(r.used_names[r.used_name_count], name);
    r.used_name_count = static_cast<std::int16_t>(r.used_name_count + 1);
  }

  Bytes& file(const std::string& name) { return os.files[name]; }
};

struct Entry {
  Bytes key;
  std::uint32_t position;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& x) {
  out << '[';
  for (std::uint8_t b : x.key) {
    static const char kHex[] = "0123456789abcdef";
    out << kHex[b >> 4] << kHex[b & 15];
  }
  return out << " @" << x.position << ']';
}

// Walks member `member` of an index file image, expects the tree sound and complete, and returns
// its leaf entries in key order.
inline std::vector<Entry> sound_entries(Engine& e, const Bytes& file, std::int16_t member = 0,
                                        TreeStats* stats = nullptr) {
  std::vector<Entry> got;
  if (file.size() < std::size_t{kFileHeaderSize} * (member + 1)) {
    ADD_FAILURE() << "no header for member " << member;
    return got;
  }
  const std::size_t kl = static_cast<std::size_t>(header_of(file, member).key_length());
  const TreeWalk walk =
      walk_file_image(e, file, member, [&](const std::uint8_t* key, std::uint32_t position) {
        got.push_back(Entry{Bytes(key, key + kl), position});
      });
  EXPECT_TRUE(walk.sound()) << walk.report();
  EXPECT_TRUE(walk.complete);
  if (stats != nullptr) *stats = walk.stats;
  return got;
}

// The entries an index must hold: (key, position) sorted by key bytes, which is the order of
// key type 0.
inline bool key_less(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}
inline std::vector<Entry> sorted(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); });
  return entries;
}

inline std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

}  // namespace qv::test
