// files/engine.h: the engine's state in one struct, its file control blocks and error registers,
// start-up, zero-filled blocks and the fatal stop.
// One Engine per run (main builds it; each test builds a fresh one). Every field is one of the
// engine's globals, with its width and start value; nothing else in the engine keeps state.
#pragma once

#include <cstdint>

#include "btree/node_buffer.h"
#include "files/error_codes.h"
#include "files/file_header.h"
#include "files/platform.h"
#include "keys/key_definition.h"

namespace qv {

inline constexpr int kFileNameSize = 32;  // at most 31 characters and a terminating zero
inline constexpr std::uint32_t kInvalidPosition = 0xFFFFFFFFu;

// Statuses of a file control block.
inline constexpr char kFileClosed = 'n';
inline constexpr char kFileOpen = 'y';
inline constexpr char kFileVirtuallyClosed = 'v';  // handle released; re-opened on its next use
inline constexpr char kMemberUndefined = 'm';      // a member created but not yet defined

// The engine's record of one file number. Begins with the header image, read from and written
// to the file byte for byte.
struct FileControlBlock {
  FileHeader header;
  char file_name[kFileNameSize];
  std::uint32_t current_position;  // OS position of the handle as last left; all ones = invalid
  std::int16_t file_number;
  std::uint16_t use_stamp;  // recency for the handle budget; 0 = none
  char status;              // 'n' closed, 'y' open, 'v' virtually closed, 'm' undefined member
  std::int16_t handle;      // OS handle; -1 in a member's block (it uses its host's)
  // Whether the handle counted against the budget when it was obtained, so that close_handle
  // lowers open_handle_count exactly when it was raised.
  bool handle_budgeted;
};

struct ErrorRegisters {
  std::int16_t engine_error = 0;
  std::int16_t parameter_error = 0;
  std::int16_t parameter_error_file = 0;
  std::int16_t rebuild_error = 0;
  std::int16_t rebuild_error_file = 0;
};

// Results of the last node search and the descent path (btree/node_search.h).
struct SearchState {
  std::int16_t search_index = 0;
  std::int16_t search_compare = 0;
  std::int16_t prior_compare = 0;
  std::int16_t prior_pad = 0;
  std::int16_t path_depth = 0;
  std::uint32_t descent_path[10] = {};  // entry 0 stays 0: the root has no parent
};

// Working keys of ADDKEY (btree/add_key.h).
struct InsertState {
  std::uint8_t insert_key[kMaxKeyLength] = {};
  std::uint8_t separator_key[kMaxKeyLength] = {};
  std::uint8_t saved_high_key[kMaxKeyLength] = {};
  std::uint32_t new_node_position = 0;
};

struct Engine {
  explicit Engine(Platform& platform) : os(platform) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Platform& os;
  ErrorRegisters errors;

  std::int16_t header_version_current = 0;
  FileControlBlock* file_blocks = nullptr;
  std::int16_t file_count = 0;
  NodeBuffer* node_buffers = nullptr;
  std::int16_t buffer_count = 0;
  std::int16_t node_sectors = 0;
  std::uint8_t* node_image_area = nullptr;
  std::int16_t open_handle_count = 0;
  std::uint16_t file_use_counter = 0;
  std::uint16_t buffer_use_counter = 0;

  // Where the node pool last put each node, by a hash of (file, position): a hint that get_node
  // checks against the buffer before it trusts it (btree/node_pool.cc).
  static constexpr int kNodeHintBits = 10;
  std::int16_t node_hints[1 << kNodeHintBits] = {};

  SearchState search;
  InsertState insert;
  std::uint8_t fill_buffer[512] = {};           // 0xFF fill of file extensions (files/space.h)
  std::uint8_t key_buffer[kMaxKeyLength] = {};  // the key of the record being loaded
  // No part of the system installs a translation table; segments asking for one are refused
  // when the parameter file is read.
  const std::uint16_t* translation_table = nullptr;
  KeyDefinition key_definitions[kMaxFileNumbers] = {};
};

// Starts the engine once: allocates the file control blocks, the node buffers and the node images.
// Returns 0, or 10 (no memory), 11 (fewer than 3 buffers, node sectors < 1, negative file count),
// 125 (already started); the code is also left in engine_error.
[[nodiscard]] Status start_engine(Engine& e, std::int16_t buffers, std::int16_t files,
                                  std::int16_t node_sectors);

// A zero-filled block of count * size bytes, or nullptr when the product exceeds 65535 bytes or
// the heap has none. A count or size of 0 gives a block of 1 byte.
[[nodiscard]] void* zeroed_alloc(Engine& e, std::uint16_t count, std::uint16_t size);
void release_block(Engine& e, void* block);

Status set_engine_error(Engine& e, Status code);
Status set_parameter_error(Engine& e, Status code, std::int16_t file);
Status set_rebuild_error(Engine& e, Status code, std::int16_t file);

// Prints "\nq-vault fatal error #%d." and ends the program with exit status 0.
[[noreturn]] void fatal_error(Engine& e, int number);

// The block of a host index or data file: step back member_number blocks from any block.
inline FileControlBlock& host_block(FileControlBlock& block) {
  return *(&block - block.header.member_number());
}

// The node size of the engine's pool: node_sectors sectors of 128 bytes. Every index file the
// engine opens has nodes of at most this size.
inline std::uint32_t node_size_of(std::int16_t node_sectors) {
  return static_cast<std::uint32_t>(node_sectors) * 128u;
}
inline std::uint32_t pool_node_size(const Engine& e) { return node_size_of(e.node_sectors); }

// Size of one node image in the pool, spare area included.
inline std::uint32_t node_image_stride(const Engine& e) {
  return pool_node_size(e) + kNodeSpareBytes;
}

}  // namespace qv
