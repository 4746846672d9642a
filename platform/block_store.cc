// platform/block_store.cc: the block store (see the header). The table is open addressing with
// linear probing and no tombstones; each slot holds a block's key beside its index, so that a
// lookup reads one slot and no record.
#include "platform/block_store.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>

namespace qv {
namespace {

// The blocks lie in one region, aligned to 2 MiB when it is large, which the system may map with
// huge pages: a cache of hundreds of MiB is then reached through a few hundred page table
// entries.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kFirstSlots = 64;

}  // namespace

void BlockStore::FreeMemory::operator()(void* memory) const { std::free(memory); }

BlockStore::BlockStore(std::size_t blocks, std::size_t spare, std::size_t block_size)
    : block_size_(block_size), stride_(block_size + spare) {
  if (blocks > kMostBlocks) blocks = kMostBlocks;
  // A region of huge pages is touched a whole page at a time: a large one takes the blocks that
  // fill its pages and no page past them.
  const bool huge = blocks * stride_ >= 2 * kHugePage;
  if (huge) blocks = blocks * stride_ / kHugePage * kHugePage / stride_;
  if (blocks == 0) return;
  std::size_t bytes = blocks * stride_;
  if (huge) {
    bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    region_memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, bytes)));
#ifdef MADV_HUGEPAGE
    if (region_memory_ != nullptr) (void)::madvise(region_memory_.get(), bytes, MADV_HUGEPAGE);
#endif
  } else {
    region_memory_.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
  }
  // Records and free list are taken whole but written only as blocks are used.
  record_memory_.reset(static_cast<Record*>(std::malloc(blocks * sizeof(Record))));
  free_memory_.reset(static_cast<Block*>(std::malloc(blocks * sizeof(Block))));
  most_slots_ = 2;
  while (most_slots_ < blocks + blocks / 4) most_slots_ *= 2;
  if (region_memory_ == nullptr || record_memory_ == nullptr || free_memory_ == nullptr ||
      !use_slots(most_slots_ < kFirstSlots ? most_slots_ : kFirstSlots)) {
    return;
  }
  region_ = region_memory_.get();
  records_ = record_memory_.get();
  free_ = free_memory_.get();
  capacity_ = blocks;
  // The region's pages are faulted in ahead of the blocks taken from it, off this thread.
  if (huge && bytes >= 4 * kHugePage) prefault_ = std::make_unique<PagePrefault>(region_, bytes);
}

BlockStore::~BlockStore() = default;

// A table of `count` slots (a power of two) with every block in use in it; false when the memory
// cannot be had (the table stays as it was).
bool BlockStore::use_slots(std::size_t count) {
  auto* fresh = static_cast<std::uint64_t*>(std::calloc(count, sizeof(std::uint64_t)));
  if (fresh == nullptr) return false;
  std::unique_ptr<std::uint64_t, FreeMemory> old(slot_memory_.release());
  const std::uint64_t* old_slots = slots_;
  const std::size_t old_count = slot_count_;
  slot_memory_.reset(fresh);
  slots_ = fresh;
  slot_count_ = count;
  slot_mask_ = count - 1;
  slot_shift_ = 64 - std::countr_zero(count);  // count is a power of two
  for (std::size_t i = 0; i < old_count; ++i) {
    if (old_slots[i] != 0) insert_slot(old_slots[i]);
  }
  return true;
}

void BlockStore::insert_slot(std::uint64_t slot) {
  std::uint64_t i = home_of(slot >> 32);
  while (slots_[i] != 0) i = (i + 1) & slot_mask_;
  slots_[i] = slot;
}

void BlockStore::erase_slot(std::uint64_t key) {
  std::uint64_t i = home_of(key);
  while (slots_[i] >> 32 != key) i = (i + 1) & slot_mask_;
  // The entries behind the hole that cannot be found from their home slot any more move into it.
  for (std::uint64_t j = (i + 1) & slot_mask_; slots_[j] != 0; j = (j + 1) & slot_mask_) {
    const std::uint64_t home = home_of(slots_[j] >> 32);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
}

BlockStore::Block BlockStore::take(int file, std::uint32_t number) {
  if (free_count_ == 0) {
    if (used_ == capacity_) return kNoBlock;
    records_[used_] = Record{0, -1, 0, 0};
    free_[free_count_++] = static_cast<Block>(used_);
    used_ += 1;
    if (prefault_ != nullptr) prefault_->used_up_to(used_ * stride_);
  }
  // At most four slots in five in use; a table that cannot grow fills further (probes lengthen,
  // nothing is lost) until it is full.
  const std::size_t entries = in_use() + 1;
  if (entries * 5 > slot_count_ * 4 && slot_count_ < most_slots_) (void)use_slots(slot_count_ * 2);
  if (entries >= slot_count_) return kNoBlock;
  const Block b = free_[--free_count_];
  records_[b] = Record{number, static_cast<std::int16_t>(file), 1, 0};
  insert_slot(key_of(file, number) << 32 | static_cast<std::uint32_t>(b));
  return b;
}

void BlockStore::free(Block b) {
  Record& r = records_[b];
  erase_slot(key_of(r.file, r.number));
  r.file = -1;
  r.referenced = 0;
  r.flags = 0;
  free_[free_count_++] = b;
}

void BlockStore::clear() {
  for (std::size_t i = 0; i < used_; ++i) {
    if (records_[i].file >= 0) free(static_cast<Block>(i));
  }
}

}  // namespace qv
