// platform/write_back_platform.h: a write-back cache of file blocks in front of another platform,
// inside a memory budget.
//
// What it holds. Only files that this platform created (create_truncate, create_new) during the
// run: the index files that the rebuild re-creates. Until the run completes, nothing in them is
// anything the run must keep safe (an interrupted run leaves the run marker, and the next run
// re-creates every index), so their writes may wait in memory and reach the file later, sorted, in
// large calls. Every other file (the data files above all) is passed through untouched: its writes
// reach the base platform when the engine makes them, as without this cache.
//
// What the engine sees is what the base platform would show it: every byte read is the last
// byte written there (or what the file held), sizes and short reads at the end are those of the
// file as it would stand had every write gone through. Held blocks are written:
//  - when the cache must make room: a batch of blocks chosen in clock order (blocks not used
//    since the hand last passed go first), the dirty ones in ascending position order, each run
//    of contiguous blocks in one call (of at most kStageBytes);
//  - by flush and sync of a handle, and at the last close of the file, the same way;
//  - at exit (a fatal stop included), for every file.
// A failed write of held blocks is that file's failure: the blocks stay held, and every later
// write and flush of the file fails (-1, false), so the engine reports a failed write on the
// file that suffered it. A write that extends a file first reserves disk space for it (reserve
// on the base, ahead in growing steps); when no space can be reserved the write goes through at
// once, so a full disk is met by the write that needs the space, as without the cache. Reserved
// space past a file's end is given back at its last close, and all of it is given back, and the
// write tried once more, when a write that goes through runs out of space.
//
// A re-open keeps what is held. The engine closes a file and opens it again after every extension
// ahead of need (close_to_reopen): when that closes the file's last writable handle while blocks
// of it are held, the base handle stays open, parked, and the blocks stay held; the next
// writable open of the same file (found by identity) joins them and closes the parked handle. A
// parked file's blocks are written out like any other (room, sync, exit); a file still parked
// when a file is removed, or when an open fails, is written out and closed first, as a close
// would have done.
//
// Loans: the node pool may use a cached block of an index file in place instead of a copy of
// it (lend, give_back), which saves a copy each way whenever the pool takes another node.
//
// Memory: the blocks are a block store (platform/block_store.h), shared in kind with the read
// cache: used from one region as they are first needed, up to the budget given at construction,
// found through one table, chosen for reuse by its clock. One thread: a platform per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/block_store.h"
#include "platform/forwarding_platform.h"

namespace qv {

class WriteBackPlatform final : public ForwardingPlatform {
 public:
  // The size of a block unless the platform is given another: a power of two from
  // kSmallestBlock to kLargestBlock bytes (a cache of index files whose nodes have one size uses
  // blocks of that size, so that each node is one block and can be lent). Smaller nodes share
  // blocks of 512 bytes: blocks of 256 bytes lend every node of that size, but twice the blocks
  // cost more in finding them than the copies of the nodes they save (256-byte nodes, 1,000,000
  // records: 0.54 s against 0.51 s, medians of ten alternating runs; 1024-byte nodes in blocks of
  // their size: 0.415 s to 0.35 s).
  static constexpr std::size_t kBlockSize = 512;
  static constexpr std::size_t kSmallestBlock = 512;
  static constexpr std::size_t kLargestBlock = 4096;
  static constexpr std::size_t kStageBytes = 256u << 10;
  // Each block is followed by the spare bytes of a loan (Platform::lend).
  static constexpr std::size_t kBlockStride = kBlockSize + kLendSpare;
  // What a block costs: its bytes, its record and its place in the free list, its place in the
  // list of a file's write-out (its number beside it, for the sort); and its share of the block
  // store's table.
  static constexpr std::size_t block_cost(std::size_t block_size = kBlockSize) {
    return block_size + kLendSpare + BlockStore::kRecordBytes + sizeof(std::uint64_t);
  }
  static constexpr std::size_t table_share() { return BlockStore::kTableBytes; }
  // The cache memory that gives `blocks` blocks (a large cache may give a few fewer: its blocks
  // end on a huge page).
  static constexpr std::size_t bytes_for_blocks(std::size_t blocks,
                                                std::size_t block_size = kBlockSize) {
    return kStageBytes + blocks * (block_cost(block_size) + table_share());
  }
  // The block size the platform uses when asked for `wanted`: `wanted` when it is a power of
  // two from kSmallestBlock to kLargestBlock, else kBlockSize.
  static constexpr std::size_t usable_block_size(std::size_t wanted) {
    const bool power_of_two = wanted != 0 && (wanted & (wanted - 1)) == 0;
    return power_of_two && wanted >= kSmallestBlock && wanted <= kLargestBlock ? wanted
                                                                               : kBlockSize;
  }

  // `cache_bytes` is the memory for cached blocks (and their bookkeeping); below 4 blocks the
  // cache holds nothing and every call goes to the base. Blocks are of
  // usable_block_size(block_size) bytes.
  WriteBackPlatform(Platform& base, std::size_t cache_bytes, std::size_t block_size = kBlockSize);
  // Writes nothing: held blocks reach the files through flush, sync, close and exit only, so a
  // platform torn down by a crash loses what it held, as a process that dies does.
  ~WriteBackPlatform() override;
  WriteBackPlatform(const WriteBackPlatform&) = delete;
  WriteBackPlatform& operator=(const WriteBackPlatform&) = delete;

  int open_existing(const char* name) override;
  int open_read_only(const char* name) override;
  int create_truncate(const char* name) override;
  int create_new(const char* name) override;
  int open_no_follow(const char* name) override;
  bool seek(int handle, std::uint32_t position) override;
  long read(int handle, void* buffer, std::size_t count) override;
  long write(int handle, const void* buffer, std::size_t count) override;
  bool close(int handle) override;
  bool close_to_reopen(int handle) override;
  bool write_failed(int handle) override;
  void write_out() override;
  long long file_size(int handle) override;
  bool sync(int handle) override;
  bool flush(int handle) override;
  bool remove(const char* name) override;
  // Loans of cached bytes of held files that end where their block ends (a whole block, or the
  // last node of a smaller size in it), one loan per block, as long as more than half of the
  // cache stays free to move; a lent block is never written out or dropped, and a write of its
  // bytes from the lent memory marks it changed.
  std::uint8_t* lend(int handle, std::uint32_t position, std::size_t count) override;
  void give_back(int handle, std::uint32_t position) override;
  void prefetch(int handle, std::uint32_t position) override;
  [[noreturn]] void exit(int status) override;

  // For tests and benchmarks.
  struct Counters {
    long long held_writes = 0;     // writes kept in the cache
    long long through_writes = 0;  // writes to held files that went straight through
    long long block_writes = 0;    // calls that wrote held blocks
    long long blocks_written = 0;
    long long block_loads = 0;   // blocks read from the base
    long long reservations = 0;  // successful reserve calls
    long long loans = 0;         // blocks lent in place
  };
  const Counters& counters() const { return counters_; }
  std::size_t blocks_in_use() const { return store_.in_use(); }
  std::size_t block_limit() const { return max_blocks_; }
  std::size_t block_size() const { return block_size_; }

 private:
  struct CachedFile;
  // A block's flags in the store.
  static constexpr std::uint8_t kDirty = 1;  // held: changed since it was last written out
  static constexpr std::uint8_t kLent = 2;   // on loan (lend)
  struct HandleState {
    std::int16_t file = -1;  // -1: not followed, every call goes to the base
    bool writable = false;
    bool open = false;
    bool identified = false;
    bool parked = false;  // closed by the engine, kept open here for the file's held blocks
    FileIdentity id;
    std::uint64_t position = 0;
  };

  int open_by(int (Platform::*open)(const char*), const char* name, bool writable, bool created);
  int follow(int handle, bool writable, bool created);
  HandleState* followed(int handle);
  static std::size_t blocks_for(std::size_t cache_bytes, std::size_t block_size);
  std::uint8_t* data_of(std::int32_t block) const { return store_.data(block); }
  bool dirty(std::int32_t block) const { return (store_.flags(block) & kDirty) != 0; }
  std::int32_t find(std::int16_t file, std::uint64_t number) const;
  std::int32_t new_block(std::int16_t file, std::uint64_t number);
  std::int32_t load_block(std::int16_t file, std::uint64_t number, bool& failed);
  void free_block(std::int32_t block);
  bool make_room();
  // A block of a list to write out, sortable by file and then number: the file in bits 56 to
  // 63, the block's number in 32 to 55, the block in the low half.
  std::uint64_t entry_of(std::int32_t block) const {
    return static_cast<std::uint64_t>(store_.file(block)) << 56 |
           static_cast<std::uint64_t>(store_.number(block)) << 32 |
           static_cast<std::uint32_t>(block);
  }
  static std::int32_t block_of(std::uint64_t entry) {
    return static_cast<std::int32_t>(entry & 0xFFFFFFFFu);
  }
  bool write_run(CachedFile& f, const std::uint64_t* blocks, std::size_t count);
  bool flush_file(std::int16_t file);
  bool flush_blocks(std::int16_t file, const std::uint64_t* blocks, std::size_t count);
  bool reserve_for(CachedFile& f, std::uint64_t end);
  void release_reservation(CachedFile& f, int handle);
  void release_reservations();
  long write_through(HandleState& h, int handle, const void* buffer, std::size_t count);
  void drop_file(std::int16_t file);
  std::size_t writers(const CachedFile& f) const;
  void park(CachedFile& f, std::int16_t file, int handle);
  void close_parked(CachedFile& f);
  bool settle_parked();
  std::int16_t slot_for(const FileIdentity& id);
  int io_handle(const CachedFile& f) const;

  std::size_t block_size_;  // every block's bytes, before its spare bytes
  int block_shift_;         // log2 of block_size_
  BlockStore store_;
  std::size_t max_blocks_ = 0;  // the store's blocks, 0 when the cache holds nothing
  std::size_t lent_ = 0;        // blocks on loan
  std::unique_ptr<std::uint8_t[]> stage_;
  std::vector<HandleState> handles_;
  std::vector<CachedFile> files_;
  std::vector<FileIdentity> created_;
  std::vector<std::uint64_t> flush_order_;  // the list to write out (entry_of), kept for reuse
  std::vector<std::int32_t> chosen_;        // make_room's blocks chosen, likewise
  Counters counters_;
};

}  // namespace qv
