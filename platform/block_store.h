// platform/block_store.h: the blocks of a cache of file bytes, for both caches of the platform
// layer (the read cache, platform/read_cache_platform.h, and the write-back cache,
// platform/write_back_platform.h): blocks of one size (512 bytes unless the cache asks for
// another) in one region, each found by (file, block number), chosen for reuse by the clock. The store knows nothing of what a block means to its
// cache: each block carries a byte of flags that is the cache's own (which sectors hold the file's
// bytes, whether the block is held or on loan).
//
// Memory: the region is address space until a block is first used; a region of two huge pages
// and more is aligned to them (the system may then map it with huge pages), holds the blocks that
// fill its pages and no page past them, and has its pages faulted in a little ahead of use
// (platform/page_prefault.h). The table that finds blocks grows with the blocks in use: it has at
// most 2.5 slots of 8 bytes per block (at most four in five in use, so that probes stay short).
// One thread: a store per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/page_prefault.h"

namespace qv {

class BlockStore {
 public:
  // The size of a block unless the store is given another (the read cache's, and the write-back
  // cache's by default).
  static constexpr std::size_t kBlockSize = 512;
  using Block = std::int32_t;
  static constexpr Block kNoBlock = -1;
  // Files are numbered by the caches from 0 to kMaxFiles - 1; block numbers are below
  // kNumberLimit (positions below 8 GiB).
  static constexpr int kMaxFiles = 255;
  static constexpr std::uint32_t kNumberLimit = std::uint32_t{1} << 24;
  static constexpr std::size_t kMostBlocks = std::size_t{1} << 30;
  // What a block costs beside its bytes and spare bytes: its record and its place in the free
  // list; and its share of the table at the most (2.5 slots of 8 bytes).
  static constexpr std::size_t kRecordBytes = 8 + sizeof(Block);
  static constexpr std::size_t kTableBytes = 20;

  // At most `blocks` blocks of `block_size` bytes (a region of huge pages may give a few fewer),
  // each followed by `spare` bytes that belong to it. capacity() is 0 when the memory could not
  // be had.
  BlockStore(std::size_t blocks, std::size_t spare, std::size_t block_size = kBlockSize);
  ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t block_size() const { return block_size_; }
  std::size_t in_use() const { return used_ - free_count_; }
  // Blocks 0 to handed_out() - 1 have been used (a walk over every block in use covers these).
  std::size_t handed_out() const { return used_; }

  std::uint8_t* data(Block b) const { return region_ + static_cast<std::size_t>(b) * stride_; }
  // The block of (file, number), or kNoBlock.
  Block find(int file, std::uint32_t number) const {
    if (slot_count_ == 0) return kNoBlock;
    const std::uint64_t key = key_of(file, number);
    for (std::uint64_t i = home_of(key);; i = (i + 1) & slot_mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kNoBlock;
      if (slot >> 32 == key) return static_cast<Block>(slot & 0xFFFFFFFFu);
    }
  }
  // A block for (file, number), which the store does not hold, with flags 0, marked used, bytes
  // as they were: a free block, or one never used; kNoBlock when every block is in use (the cache
  // then frees some that choose() gives it).
  // REQUIRES: 0 <= file < kMaxFiles, number < kNumberLimit.
  Block take(int file, std::uint32_t number);
  // The block is free again, its place in the table gone.
  void free(Block b);
  // Frees every block in use.
  void clear();

  bool in_use(Block b) const { return records_[b].file >= 0; }
  int file(Block b) const { return records_[b].file; }
  std::uint32_t number(Block b) const { return records_[b].number; }
  std::uint8_t& flags(Block b) { return records_[b].flags; }
  std::uint8_t flags(Block b) const { return records_[b].flags; }
  // The block was used: the clock's hand spares it once.
  void mark_used(Block b) { records_[b].referenced = 1; }

  // The clock: up to `want` blocks in use, into `out`, that the cache may reuse. The hand walks
  // the blocks for two turns at most; it passes over free blocks and those `stays(b)` keeps (on
  // loan, or held for a file whose writes failed); a block used since the hand last passed is
  // spared once (its mark cleared), the others are chosen. The count chosen (0: none can go);
  // the chosen blocks stay in use, unmarked, until the cache frees them.
  template <typename Stays>
  std::size_t choose(std::size_t want, Stays stays, Block* out) {
    std::size_t chosen = 0;
    for (std::size_t step = 0; step < 2 * used_ && chosen < want; ++step) {
      const std::size_t i = hand_;
      hand_ = hand_ + 1 == used_ ? 0 : hand_ + 1;
      Record& r = records_[i];
      if (r.file < 0 || r.referenced == kChosen || stays(static_cast<Block>(i))) continue;
      if (r.referenced != 0) {
        r.referenced = 0;
        continue;
      }
      r.referenced = kChosen;  // the second turn must not choose it again
      out[chosen++] = static_cast<Block>(i);
    }
    for (std::size_t k = 0; k < chosen; ++k) records_[out[k]].referenced = 0;
    return chosen;
  }

 private:
  struct Record {
    std::uint32_t number;
    std::int16_t file;  // -1: free
    std::uint8_t referenced;
    std::uint8_t flags;
  };
  static_assert(sizeof(Record) == 8, "a block's record is 8 bytes of its bookkeeping");
  static constexpr std::uint8_t kChosen = 2;
  struct FreeMemory {
    void operator()(void* memory) const;
  };

  static std::uint64_t key_of(int file, std::uint32_t number) {
    return static_cast<std::uint64_t>(file + 1) << 24 | number;
  }
  std::uint64_t home_of(std::uint64_t key) const {
    return (key * 0x9E3779B97F4A7C15u) >> slot_shift_;
  }
  bool use_slots(std::size_t count);
  void insert_slot(std::uint64_t slot);
  void erase_slot(std::uint64_t key);

  std::size_t block_size_;
  std::size_t stride_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;  // blocks handed out so far
  std::size_t hand_ = 0;
  std::uint8_t* region_ = nullptr;
  std::unique_ptr<std::uint8_t, FreeMemory> region_memory_;
  std::unique_ptr<PagePrefault> prefault_;  // of a region of several huge pages
  std::unique_ptr<Record, FreeMemory> record_memory_;
  Record* records_ = nullptr;
  std::unique_ptr<Block, FreeMemory> free_memory_;
  Block* free_ = nullptr;
  std::size_t free_count_ = 0;
  // Slot: 0 empty; else the key (file + 1 and number) in the high half, the block in the low.
  std::unique_ptr<std::uint64_t, FreeMemory> slot_memory_;
  std::uint64_t* slots_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t most_slots_ = 0;
  std::uint64_t slot_mask_ = 0;
  int slot_shift_ = 64;
};

}  // namespace qv
