// files/file_header.h: the 64-byte FileHeader that begins every engine file.
// A data file has one at offset 0; an index file has the host's at offset 0 and member k's at
// offset 64 * k (1 <= k <= member_count). The image is kept as raw bytes with accessors at fixed
// offsets, so that bytes nobody interprets (the reserved fields) survive a read-modify-write.
//
// OFFSET SIZE FIELD              MEANING
//   0     2   header_version     format stamp, signed; the engine writes and opens only 97
//   2     2   node_size          bytes per node (index; free-space index of a variable-length file)
//   4     2   record_length      fixed-length data file: record length; variable: fixed part
//   6     2   extension_size     bytes by which the file grows; member headers 0xFFFF
//   8     2   file_mode          mode bits of the last open (1 none, 2 permanent, 4 variable, 8 r/o)
//  10     2   file_type          signed: 0 fixed-length data, 1 index, 2 variable-length data
//  12     4   reserved_12        carried through unchanged
//  16     1   update_flag        0 clean; 0xFF changes in progress; 'c' compacted; other: damaged
//  17     1   key_type           index key type (comparison rule, compression bits 4 and 8)
//  18     1   duplicate_flag     index: 1 = duplicates allowed (record position ends each key)
//  19     1   reserved_19        carried through unchanged
//  20     4   active_count       signed: active records / key entries / free-space entries
//  24     4   delete_chain       fixed-length data file: first deleted record, 0 = none
//  28     4   logical_end        last byte in use; member headers 0xFFFFFFFF
//  32     4   physical_end       last byte the file has been extended to
//  36     4   addition_counter   data files: records ever added; the rebuild leaves it alone
//  40     4   root_node          root of the index (or of the free-space index), 0 = empty
//  44     4   reserved_44        written as 0 at creation and by the variable-length rescan
//  48     2   reserved_48        carried through unchanged
//  50     2   leaf_byte_limit    body bytes the entries of a leaf may occupy
//  52     2   branch_byte_limit  body bytes the entries of a branch node may occupy: node_size-14
//  54     2   leaf_max_keys      signed: most entries in a leaf
//  56     2   branch_max_keys    signed: most entries in a branch node
//  58     2   key_length         signed: index key length (<= 32); variable-length data file 6
//  60     2   member_count       signed: index host 0..31; data files 0; member headers -1
//  62     2   member_number      signed: host and data files 0; member k's header k
#pragma once

#include <array>
#include <cstdint>

#include "files/coding.h"

namespace qv {

inline constexpr int kFileHeaderSize = 64;
// Positions are 32-bit, but none reaches 0x80000000: the platform refuses seeks from there on
// and no logical end may pass kLargestPosition. The bytes of a file longer than kLargestFileSize
// from that size on have no position that could name them.
inline constexpr std::uint32_t kLargestPosition = 0x7FFFFFFF;
inline constexpr std::uint64_t kLargestFileSize = std::uint64_t{kLargestPosition} + 1;
inline constexpr std::int16_t kHeaderVersionCurrent = 97;
inline constexpr std::uint8_t kUpdateFlagClean = 0;
inline constexpr std::uint8_t kUpdateFlagInProgress = 0xFF;
inline constexpr std::uint8_t kUpdateFlagCompacted = 0x63;  // 'c'
// Every index node begins with a 14-byte header (btree/node_buffer.h); its entries fill the rest.
inline constexpr int kNodeHeaderSize = 14;
// The longest key an index may have, in bytes (its key_length).
inline constexpr int kMaxKeyLength = 32;

// The key types open refuses: files/open_rules.h.

// Compression bits of an index's key_type: each entry carries a count of the bytes it shares
// with the entry before it (4), and a count of the trailing blanks cut from it (8).
inline constexpr int kLeadingCountBit = 4;
inline constexpr int kTrailingPadBit = 8;
inline constexpr int kCompressionBits = kLeadingCountBit | kTrailingPadBit;

inline constexpr std::int16_t kFileTypeFixed = 0;
// A fixed-length data file's record slot whose first byte is this holds a deleted record; its
// bytes 1-4 link to the next deleted record.
inline constexpr std::uint8_t kDeletedRecordByte = 0xFF;
// The shortest record of a fixed-length data file: the deleted-record byte and the 4-byte link.
inline constexpr std::uint16_t kMinFixedRecordLength = 5;

// The first record slot of a fixed-length data file: the smallest multiple of the record length
// that is not below 128. Computed in 32 bits: record lengths of 65409 and more would wrap 16
// bits. REQUIRES: record_length > 0.
inline std::uint32_t first_slot_position(std::uint32_t record_length) {
  return (record_length + 127u) / record_length * record_length;
}
inline constexpr std::int16_t kFileTypeIndex = 1;
inline constexpr std::int16_t kFileTypeVariable = 2;

inline constexpr std::uint16_t kModeNoBehaviour = 1;
inline constexpr std::uint16_t kModePermanent = 2;
inline constexpr std::uint16_t kModeVariable = 4;
inline constexpr std::uint16_t kModeReadOnly = 8;

struct FileHeader {
  std::array<std::uint8_t, kFileHeaderSize> bytes{};

#define QV_HEADER_FIELD(name, type, offset, load, store)                \
  type name() const { return load(bytes.data() + (offset)); }          \
  void set_##name(type v) { store(bytes.data() + (offset), v); }
  QV_HEADER_FIELD(header_version, std::int16_t, 0, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(node_size, std::uint16_t, 2, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(record_length, std::uint16_t, 4, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(extension_size, std::uint16_t, 6, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(file_mode, std::uint16_t, 8, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(file_type, std::int16_t, 10, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(reserved_12, std::uint32_t, 12, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(active_count, std::int32_t, 20, load_i32_le, store_i32_le)
  QV_HEADER_FIELD(delete_chain, std::uint32_t, 24, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(logical_end, std::uint32_t, 28, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(physical_end, std::uint32_t, 32, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(addition_counter, std::uint32_t, 36, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(root_node, std::uint32_t, 40, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(reserved_44, std::uint32_t, 44, load_u32_le, store_u32_le)
  QV_HEADER_FIELD(reserved_48, std::uint16_t, 48, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(leaf_byte_limit, std::uint16_t, 50, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(branch_byte_limit, std::uint16_t, 52, load_u16_le, store_u16_le)
  QV_HEADER_FIELD(leaf_max_keys, std::int16_t, 54, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(branch_max_keys, std::int16_t, 56, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(key_length, std::int16_t, 58, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(member_count, std::int16_t, 60, load_i16_le, store_i16_le)
  QV_HEADER_FIELD(member_number, std::int16_t, 62, load_i16_le, store_i16_le)
#undef QV_HEADER_FIELD

  std::uint8_t update_flag() const { return bytes[16]; }
  void set_update_flag(std::uint8_t v) { bytes[16] = v; }
  std::uint8_t key_type() const { return bytes[17]; }
  void set_key_type(std::uint8_t v) { bytes[17] = v; }
  std::uint8_t duplicate_flag() const { return bytes[18]; }
  void set_duplicate_flag(std::uint8_t v) { bytes[18] = v; }
  std::uint8_t reserved_19() const { return bytes[19]; }
  void set_reserved_19(std::uint8_t v) { bytes[19] = v; }
};

static_assert(sizeof(FileHeader) == kFileHeaderSize);
static_assert(62 + 2 == kFileHeaderSize, "member_number is the last field");

}  // namespace qv
