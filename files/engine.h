// files/engine.h: the file layer's state, its file control blocks and error registers, start-up,
// zero-filled blocks and the fatal stop.
// One Engine per run (main builds it; each test builds a fresh one): the file table, the handle
// budget, the error registers and the platform, which also serve the layers above (the fatal
// stop, the heap). The layers above keep their own state: the node pool (btree/node_pool.h), the
// key definitions and the rebuild's own (rebuild/rebuild_context.h).
#pragma once

#include <cstdint>

#include "files/change_log.h"
#include "files/error_codes.h"
#include "files/failure_note.h"
#include "files/file_header.h"
#include "files/run_events.h"
#include "platform/platform.h"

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

// Whoever keeps nodes of index files in memory (the node pool). close_file hands every node of a
// host and its members back to the file before the headers and the handle go.
class NodeCache {
 public:
  // Writes every changed node of the host and its members and forgets them all. Returns 0 or the
  // first failed write's code.
  [[nodiscard]] virtual Status release_file_nodes(FileControlBlock& host) = 0;

 protected:
  ~NodeCache() = default;
};

struct Engine {
  explicit Engine(Platform& platform) : os(platform) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Platform& os;
  ErrorRegisters errors;
  // The last failed call's note (files/failure_note.h); the verdict's own once set_rebuild_error
  // has kept it.
  FailureNote failure;
  // The exit status of a run that ends failing: its verdict not ".", or a fatal stop. 0, as the
  // program has always ended; 1 when the caller asks for it (qvault-rebuild --exit-status).
  int failed_exit_status = 0;

  std::int16_t header_version_current = 0;
  FileControlBlock* file_blocks = nullptr;
  std::int16_t file_count = 0;
  // Node sectors of the start-up line: no index file with larger nodes is opened.
  std::int16_t node_sectors = 0;
  std::int16_t open_handle_count = 0;
  std::uint16_t file_use_counter = 0;
  std::uint8_t fill_buffer[512] = {};  // 0xFF fill of file extensions (files/space.h)
  // The node pool, once started; nullptr while no node can be held.
  NodeCache* node_cache = nullptr;
  // Where the engine notes that it changes a file (files/change_log.h); nullptr: nobody asks.
  ChangeLog* changes = nullptr;
  // Who is told what the run finds and does (files/run_events.h); nullptr: nobody.
  RunEvents* events = nullptr;
  // A quiet console: print() writes nothing, print_verdict() still writes (files/console.h).
  bool quiet = false;
};

// Notes, before the call that makes it, that the engine changes a file.
inline void note_change(Engine& e) {
  if (e.changes != nullptr) e.changes->note();
}

// Starts the file table once: allocates the file control blocks and records the node size.
// Returns 0, or NO_ENGINE_MEMORY_ERR (10, no memory), BAD_START_VALUES_ERR (11, node sectors < 1,
// negative file count), ALREADY_STARTED_ERR (125, already started); the code is also left in
// engine_error. The node pool starts after it (btree/node_pool.h).
[[nodiscard]] Status start_engine(Engine& e, std::int16_t files, std::int16_t node_sectors);
// Gives back the file control blocks (the engine can then be started again).
void stop_engine(Engine& e);

// The largest block zeroed_alloc gives.
inline constexpr std::uint32_t kMaxZeroedBlock = 65535;

// A zero-filled block of count * size bytes, or nullptr when the product exceeds 65535 bytes or
// the heap has none. A count or size of 0 gives a block of 1 byte.
[[nodiscard]] void* zeroed_alloc(Engine& e, std::uint16_t count, std::uint16_t size);
// A zero-filled block of `bytes` bytes whatever its size (the node pool's images), or nullptr.
[[nodiscard]] void* zeroed_bytes(Engine& e, std::uint32_t bytes);
void release_block(Engine& e, void* block);

Status set_engine_error(Engine& e, Status code);
Status set_parameter_error(Engine& e, Status code, std::int16_t file);
// Records the verdict. A failure keeps the last failure note when that note was made with the
// same code (it explains this failure) and drops it otherwise; a success drops it.
Status set_rebuild_error(Engine& e, Status code, std::int16_t file);

// Notes a failed call on the engine file of `block` (its host's name and number), with the
// platform's last_error() as its reason, or 0 when `own` (the program refused by itself, or the
// file ended early). Returns `code`.
Status note_failure(Engine& e, Status code, Operation operation, FileControlBlock& block,
                    bool own = false);
// The same for a file that is no engine file (the parameter file, the marker) or for memory.
Status note_failure(Engine& e, Status code, Operation operation, Subject subject, const char* name,
                    bool own = false);

// Prints "\nq-vault fatal error #%d." and ends the program with failed_exit_status (0 unless
// asked).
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

}  // namespace qv
