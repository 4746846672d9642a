// platform/write_back_platform.cc: the write-back block cache (see the header for what it holds and
// when it writes).
//
// Every cached block is whole: the bytes of the file at its position, as they would read had
// every write gone through. A block is filled from the base before a write covers only part of
// it, unless it lies wholly at or past the file's end; bytes past what the base holds are zeros
// (a hole reads as zeros, and bytes past the file's end are never written out). So a cached
// block needs no map of which bytes it holds, and a write out of it is clamped to the file's end.
//
// The blocks are those of a block store (platform/block_store.h), whose flags say which are held
// (kDirty) and which are on loan (kLent).
#include "platform/write_back_platform.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {
namespace {

constexpr std::uint32_t kFirstRefusedPosition = 0x80000000u;
static_assert(kFirstRefusedPosition / WriteBackPlatform::kSmallestBlock <= BlockStore::kNumberLimit,
              "every block of a file has a number in the block store");
constexpr std::size_t kMinimumBlocks = 4;
constexpr std::size_t kMaxFiles = 64;
static_assert(kMaxFiles <= BlockStore::kMaxFiles, "every file has numbers in the block store");
// Reservations ahead of need: an eighth of the file, at least 256 KiB and at most 16 MiB.
constexpr std::uint64_t kMinReserve = 256u << 10;
constexpr std::uint64_t kMaxReserve = 16u << 20;

// The part of [position, end) that lies in block n: the block's start, and the part's bounds in
// the file.
struct Piece {
  std::uint64_t base_at, lo, hi;
};
Piece piece_of(std::uint64_t n, std::uint64_t position, std::uint64_t end, std::size_t block_size) {
  const std::uint64_t base_at = n * block_size;
  return {base_at, std::max(position, base_at), std::min(end, base_at + block_size)};
}

}  // namespace

struct WriteBackPlatform::CachedFile {
  bool in_use = false;  // the slot describes a file (open, or closed with clean blocks)
  FileIdentity id;
  std::vector<int> handles;        // base handles open on it
  std::vector<int> parked;         // base handles the engine closed, kept for held blocks
  std::uint64_t size = 0;          // as the engine sees it
  std::uint64_t base_size = 0;     // what the base is known to hold at least
  std::uint64_t reserved_end = 0;  // space reserved up to here
  bool failed = false;             // a write of its held blocks failed
  std::size_t blocks = 0;          // blocks cached
  std::size_t dirty = 0;           // of them, blocks held (not yet written out)
};

// The blocks that `cache_bytes` pays for, the staging buffer first; 0 below the minimum.
std::size_t WriteBackPlatform::blocks_for(std::size_t cache_bytes, std::size_t block_size) {
  const std::size_t per_block = bytes_for_blocks(1, block_size) - kStageBytes;
  const std::size_t usable = cache_bytes > kStageBytes ? cache_bytes - kStageBytes : 0;
  const std::size_t blocks = usable / per_block;
  return blocks >= kMinimumBlocks ? blocks : 0;
}

WriteBackPlatform::WriteBackPlatform(Platform& base, std::size_t cache_bytes,
                                     std::size_t block_size)
    : ForwardingPlatform(base),
      block_size_(usable_block_size(block_size)),
      block_shift_(std::countr_zero(block_size_)),  // a power of two
      store_(blocks_for(cache_bytes, block_size_), kLendSpare, block_size_) {
  if (store_.capacity() >= kMinimumBlocks) {
    stage_.reset(new (std::nothrow) std::uint8_t[kStageBytes]);
    if (stage_ != nullptr) max_blocks_ = store_.capacity();
    // Room for every block's place up front: a vector that doubles as it grows would hold twice
    // the memory the budget counts. (Pages are taken only as the places are written.)
    flush_order_.reserve(max_blocks_);
  }
  files_.resize(kMaxFiles);
}

WriteBackPlatform::~WriteBackPlatform() = default;

// Handles and files.

WriteBackPlatform::HandleState* WriteBackPlatform::followed(int handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles_.size()) return nullptr;
  HandleState& h = handles_[static_cast<std::size_t>(handle)];
  return h.file >= 0 && !h.parked ? &h : nullptr;
}

int WriteBackPlatform::io_handle(const CachedFile& f) const {
  // A writable handle when there is one: block writes need it, block reads take any.
  for (int h : f.handles) {
    if (handles_[static_cast<std::size_t>(h)].writable) return h;
  }
  if (!f.parked.empty()) return f.parked.front();
  return f.handles.empty() ? -1 : f.handles.front();
}

std::int16_t WriteBackPlatform::slot_for(const FileIdentity& id) {
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    if (files_[i].in_use && files_[i].id == id) return static_cast<std::int16_t>(i);
  }
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    if (!files_[i].in_use) return static_cast<std::int16_t>(i);
  }
  // A closed file's clean blocks give way (a parked file's held blocks do not, nor a failed
  // file that waits for its next open).
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    if (files_[i].handles.empty() && files_[i].parked.empty() && !files_[i].failed) {
      drop_file(static_cast<std::int16_t>(i));
      return static_cast<std::int16_t>(i);
    }
  }
  return -1;
}

int WriteBackPlatform::follow(int handle, bool writable, bool created) {
  if (handle < 0 || max_blocks_ == 0) return handle;
  if (static_cast<std::size_t>(handle) >= handles_.size()) {
    handles_.resize(static_cast<std::size_t>(handle) + 1);
  }
  HandleState& state = handles_[static_cast<std::size_t>(handle)];
  state = HandleState{};
  state.open = true;
  state.writable = writable;
  FileIdentity id;
  if (!base().identify(handle, id)) return handle;
  state.identified = true;
  state.id = id;
  const bool known = std::find(created_.begin(), created_.end(), id) != created_.end();
  if (created && !known) created_.push_back(id);
  if (!created && !known) return handle;  // not a file of this run: passed through
  const std::int16_t slot = slot_for(id);
  // No slot: every one is open. This file then has no slot either, so nothing of it is cached
  // and the handle can go to the base.
  if (slot < 0) return handle;
  CachedFile& f = files_[static_cast<std::size_t>(slot)];
  if (created) {
    // Truncated: what was cached of it is gone, and handles opened on it before it became a
    // file of this run are followed from now on, so that every handle sees the same bytes.
    std::vector<int> others = f.in_use ? f.handles : std::vector<int>{};
    if (f.in_use) drop_file(slot);
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      HandleState& o = handles_[i];
      if (o.open && o.file < 0 && o.identified && o.id == id && static_cast<int>(i) != handle) {
        o.file = slot;
        others.push_back(static_cast<int>(i));
      }
    }
    f.in_use = true;
    f.id = id;
    f.handles = others;
  } else if (!f.in_use) {
    f.in_use = true;
    f.id = id;
    const long long size = base().file_size(handle);
    f.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    f.base_size = f.size;
    f.reserved_end = f.size;
  }
  f.handles.push_back(handle);
  state.file = slot;
  // A writable handle takes over from a parked one: the held blocks have a writer again.
  if (writable) close_parked(f);
  return handle;
}

// The writable handles open on `f`.
std::size_t WriteBackPlatform::writers(const CachedFile& f) const {
  return static_cast<std::size_t>(std::count_if(f.handles.begin(), f.handles.end(), [this](int x) {
    return handles_[static_cast<std::size_t>(x)].writable;
  }));
}

// Keeps `handle`, which the engine has closed, open for the held blocks of `f`.
void WriteBackPlatform::park(CachedFile& f, std::int16_t file, int handle) {
  HandleState& h = handles_[static_cast<std::size_t>(handle)];
  h = HandleState{};
  h.file = file;
  h.writable = true;
  h.parked = true;
  f.parked.push_back(handle);
}

// Closes the parked handles of `f` (a handle of the engine's is open on it, or nothing is held).
void WriteBackPlatform::close_parked(CachedFile& f) {
  for (int handle : f.parked) {
    handles_[static_cast<std::size_t>(handle)] = HandleState{};
    (void)base().close(handle);  // the descriptor is released whatever close says
  }
  f.parked.clear();
}

// Writes out and closes every parked file; true when there was one.
bool WriteBackPlatform::settle_parked() {
  bool any = false;
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    CachedFile& f = files_[i];
    if (!f.in_use || f.parked.empty() || !f.handles.empty()) continue;
    any = true;
    // A failed write-out is the file's: the slot stays, failed, so that the file's next open
    // joins it and its writes fail (its held blocks cannot be written any more).
    if (flush_file(static_cast<std::int16_t>(i))) release_reservation(f, f.parked.front());
    close_parked(f);
  }
  return any;
}

// An open that fails while files are parked may have been refused for the handles they keep:
// they are written out and closed, and the open tried once more.
int WriteBackPlatform::open_by(int (Platform::*open)(const char*), const char* name, bool writable,
                               bool created) {
  int handle = (base().*open)(name);
  if (handle < 0 && settle_parked()) handle = (base().*open)(name);
  return follow(handle, writable, created);
}

int WriteBackPlatform::open_existing(const char* name) {
  return open_by(&Platform::open_existing, name, true, false);
}
int WriteBackPlatform::open_read_only(const char* name) {
  return open_by(&Platform::open_read_only, name, false, false);
}
int WriteBackPlatform::create_truncate(const char* name) {
  return open_by(&Platform::create_truncate, name, true, true);
}
int WriteBackPlatform::create_new(const char* name) {
  return open_by(&Platform::create_new, name, true, true);
}
int WriteBackPlatform::open_no_follow(const char* name) {
  return open_by(&Platform::open_no_follow, name, true, false);
}

bool WriteBackPlatform::seek(int handle, std::uint32_t position) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().seek(handle, position);
  // A regular file takes every position below the limit, also past its end.
  if (position >= kFirstRefusedPosition) return false;
  h->position = position;
  return true;
}

long long WriteBackPlatform::file_size(int handle) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().file_size(handle);
  return static_cast<long long>(files_[static_cast<std::size_t>(h->file)].size);
}

// Blocks.

std::int32_t WriteBackPlatform::find(std::int16_t file, std::uint64_t number) const {
  return store_.find(file, static_cast<std::uint32_t>(number));
}

void WriteBackPlatform::free_block(std::int32_t block) {
  CachedFile& f = files_[static_cast<std::size_t>(store_.file(block))];
  f.blocks -= 1;
  if (dirty(block)) f.dirty -= 1;
  store_.free(block);
}

// A block for (file, number), which is not cached, with undefined bytes; -1 when the cache has
// no room (every block held by a file whose writes failed).
std::int32_t WriteBackPlatform::new_block(std::int16_t file, std::uint64_t number) {
  if (max_blocks_ == 0) return -1;
  std::int32_t block = store_.take(file, static_cast<std::uint32_t>(number));
  if (block < 0 && make_room()) block = store_.take(file, static_cast<std::uint32_t>(number));
  if (block < 0) return -1;
  // The spare bytes of a loan start as zeros, whatever the block held before.
  std::memset(data_of(block) + block_size_, 0, kLendSpare);
  files_[static_cast<std::size_t>(file)].blocks += 1;
  return block;
}

// The block read from the base: what the base holds, zeros past it. -1 when there is no room, or
// when the read failed (`failed` set): an error, or fewer bytes than the base is known to hold.
std::int32_t WriteBackPlatform::load_block(std::int16_t file, std::uint64_t number, bool& failed) {
  failed = false;
  const std::int32_t block = new_block(file, number);
  if (block < 0) return -1;
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  std::uint8_t* data = data_of(block);
  const std::uint64_t start = number * block_size_;
  long moved = 0;
  if (start < f.base_size) {
    const int handle = io_handle(f);
    moved = handle >= 0 && base().seek(handle, static_cast<std::uint32_t>(start))
                ? base().read(handle, data, block_size_)
                : -1;
    const std::uint64_t expected = std::min<std::uint64_t>(f.base_size - start, block_size_);
    if (moved < 0 || static_cast<std::uint64_t>(moved) < expected) {
      free_block(block);
      failed = true;
      return -1;
    }
  }
  std::memset(data + moved, 0, block_size_ - static_cast<std::size_t>(moved));
  counters_.block_loads += 1;
  return block;
}

// Writes `count` blocks of one file, contiguous in the file, in one call; false when the write
// failed. The blocks stay as they are; the caller marks them.
bool WriteBackPlatform::write_run(CachedFile& f, const std::uint64_t* blocks, std::size_t count) {
  const std::uint64_t start =
      static_cast<std::uint64_t>(store_.number(block_of(blocks[0]))) * block_size_;
  const std::uint64_t end = std::min<std::uint64_t>(start + count * block_size_, f.size);
  if (end <= start) return true;  // wholly past the end: nothing of the file is in it
  const std::uint8_t* from;
  if (count == 1) {
    from = data_of(block_of(blocks[0]));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(stage_.get() + i * block_size_, data_of(block_of(blocks[i])), block_size_);
    }
    from = stage_.get();
  }
  const int handle = io_handle(f);
  const std::size_t length = static_cast<std::size_t>(end - start);
  counters_.block_writes += 1;
  counters_.blocks_written += static_cast<long long>(count);
  if (handle < 0 || !handles_[static_cast<std::size_t>(handle)].writable ||
      !base().seek(handle, static_cast<std::uint32_t>(start)) ||
      base().write(handle, from, length) != static_cast<long>(length)) {
    return false;
  }
  f.base_size = std::max(f.base_size, end);
  return true;
}

// Writes the dirty blocks among the entries `blocks` (all of one file, in ascending order), runs of
// contiguous blocks together; the written ones become clean. On a failure the file is failed and
// the rest stay dirty.
bool WriteBackPlatform::flush_blocks(std::int16_t file, const std::uint64_t* blocks,
                                     std::size_t count) {
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  const std::size_t per_call = kStageBytes / block_size_;
  std::size_t i = 0;
  while (i < count) {
    if (!dirty(block_of(blocks[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < count && j - i < per_call && dirty(block_of(blocks[j])) &&
           store_.number(block_of(blocks[j])) == store_.number(block_of(blocks[j - 1])) + 1) {
      ++j;
    }
    if (f.failed || !write_run(f, blocks + i, j - i)) {
      f.failed = true;
      return false;
    }
    for (std::size_t k = i; k < j; ++k) {
      store_.flags(block_of(blocks[k])) &= static_cast<std::uint8_t>(~kDirty);
    }
    f.dirty -= j - i;
    i = j;
  }
  return true;
}

bool WriteBackPlatform::flush_file(std::int16_t file) {
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  if (f.dirty == 0) return !f.failed;
  std::vector<std::uint64_t>& order = flush_order_;
  order.clear();
  for (std::size_t i = 0; i < store_.handed_out() && order.size() < f.dirty; ++i) {
    const auto b = static_cast<std::int32_t>(i);
    if (store_.in_use(b) && store_.file(b) == file && dirty(b)) order.push_back(entry_of(b));
  }
  std::sort(order.begin(), order.end());
  return flush_blocks(file, order.data(), order.size());
}

// Frees a batch of blocks that the clock chooses, writing the held ones first (sorted, so that
// contiguous blocks go in one call); false when none could be freed.
bool WriteBackPlatform::make_room() {
  const std::size_t batch = std::max<std::size_t>(16, store_.handed_out() / 64);
  chosen_.resize(batch);
  // A block on loan stays, and so does a held block of a file whose writes failed.
  const std::size_t count = store_.choose(
      batch,
      [this](std::int32_t b) {
        const std::uint8_t flags = store_.flags(b);
        return (flags & kLent) != 0 ||
               ((flags & kDirty) != 0 && files_[static_cast<std::size_t>(store_.file(b))].failed);
      },
      chosen_.data());
  if (count == 0) return false;
  std::vector<std::uint64_t>& order = flush_order_;
  order.clear();
  for (std::size_t k = 0; k < count; ++k) order.push_back(entry_of(chosen_[k]));
  std::sort(order.begin(), order.end());
  bool freed = false;
  std::size_t i = 0;
  while (i < order.size()) {
    const auto file = static_cast<std::int16_t>(order[i] >> 56);
    std::size_t j = i;
    while (j < order.size() && order[j] >> 56 == order[i] >> 56) ++j;
    // A failure is the file's: its held blocks stay.
    (void)flush_blocks(file, order.data() + i, j - i);
    for (std::size_t k = i; k < j; ++k) {
      if (!dirty(block_of(order[k]))) {
        free_block(block_of(order[k]));
        freed = true;
      }
    }
    i = j;
  }
  return freed;
}

// Writes.

bool WriteBackPlatform::reserve_for(CachedFile& f, std::uint64_t end) {
  if (end <= f.reserved_end) return true;
  const int handle = io_handle(f);
  if (handle < 0) return false;
  const std::uint64_t from = std::max(f.reserved_end, f.size);
  std::uint64_t step = std::clamp<std::uint64_t>(f.size / 8, kMinReserve, kMaxReserve);
  std::uint64_t ahead = std::max(end, from + step);
  ahead = (ahead + 4095) / 4096 * 4096;
  if (ahead > kFirstRefusedPosition) ahead = kFirstRefusedPosition;
  if (ahead > end && base().reserve(handle, from, ahead - from)) {
    f.reserved_end = ahead;
    counters_.reservations += 1;
    return true;
  }
  if (base().reserve(handle, from, end - from)) {
    f.reserved_end = end;
    counters_.reservations += 1;
    return true;
  }
  return false;
}

// Gives back what was reserved past the file's end, through `handle` (one on the file).
void WriteBackPlatform::release_reservation(CachedFile& f, int handle) {
  if (f.reserved_end <= f.size) return;
  if (handle >= 0) base().release_reserved(handle, f.size, f.reserved_end - f.size);
  f.reserved_end = f.size;
}

void WriteBackPlatform::release_reservations() {
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    CachedFile& f = files_[i];
    if (!f.in_use || f.reserved_end <= f.size) continue;
    // The file's end must stand where it is seen before what lies past it can be given back.
    (void)flush_file(static_cast<std::int16_t>(i));
    release_reservation(f, io_handle(f));
  }
}

// A write of a held file that goes to the base at once; the cached copies of its bytes follow it.
long WriteBackPlatform::write_through(HandleState& h, int handle, const void* buffer,
                                      std::size_t count) {
  CachedFile& f = files_[static_cast<std::size_t>(h.file)];
  const std::uint64_t position = h.position;
  counters_.through_writes += 1;
  if (!base().seek(handle, static_cast<std::uint32_t>(position))) return -1;
  long moved = base().write(handle, buffer, count);
  if (moved >= 0 && static_cast<std::size_t>(moved) < count) {
    // Out of space, perhaps only because of what was reserved ahead of need: give that back
    // and try the rest once more.
    const auto done = static_cast<std::size_t>(moved);
    release_reservations();
    if (base().seek(handle, static_cast<std::uint32_t>(position + done))) {
      const long more =
          base().write(handle, static_cast<const std::uint8_t*>(buffer) + done, count - done);
      if (more > 0) moved += more;
    }
  }
  if (moved <= 0) return moved;
  const std::uint64_t end = position + static_cast<std::uint64_t>(moved);
  const auto* from = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t n = (position >> block_shift_); n * block_size_ < end; ++n) {
    const std::int32_t b = find(h.file, n);
    if (b < 0) continue;
    const auto [base_at, lo, hi] = piece_of(n, position, end, block_size_);
    std::memcpy(data_of(b) + (lo - base_at), from + (lo - position), hi - lo);
  }
  f.size = std::max(f.size, end);
  f.base_size = std::max(f.base_size, end);
  h.position = end;
  return moved;
}

long WriteBackPlatform::write(int handle, const void* buffer, std::size_t count) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().write(handle, buffer, count);
  if (count == 0) return 0;
  CachedFile& f = files_[static_cast<std::size_t>(h->file)];
  if (f.failed || !h->writable) return -1;
  const std::uint64_t position = h->position;
  const std::uint64_t end = position + count;
  if (end > f.size && !reserve_for(f, end)) return write_through(*h, handle, buffer, count);
  const auto* from = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t n = (position >> block_shift_); n * block_size_ < end; ++n) {
    const auto [base_at, lo, hi] = piece_of(n, position, end, block_size_);
    std::int32_t b = find(h->file, n);
    if (b < 0) {
      const bool whole = hi - lo == block_size_;
      if (whole || base_at >= f.size) {
        b = new_block(h->file, n);
        if (b >= 0 && !whole) std::memset(data_of(b), 0, block_size_);
      } else {
        bool failed = false;
        b = load_block(h->file, n, failed);
        if (failed) return -1;
      }
      // No room: the whole write goes through, the part already copied included.
      if (b < 0) return write_through(*h, handle, buffer, count);
    }
    // A lent block written from its own memory already holds the bytes.
    std::uint8_t* to = data_of(b) + (lo - base_at);
    if (to != from + (lo - position)) std::memcpy(to, from + (lo - position), hi - lo);
    if (!dirty(b)) f.dirty += 1;
    store_.flags(b) |= kDirty;
    store_.mark_used(b);
  }
  counters_.held_writes += 1;
  f.size = std::max(f.size, end);
  h->position = end;
  return static_cast<long>(count);
}

long WriteBackPlatform::read(int handle, void* buffer, std::size_t count) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().read(handle, buffer, count);
  CachedFile& f = files_[static_cast<std::size_t>(h->file)];
  const std::uint64_t position = h->position;
  if (count == 0 || position >= f.size) return 0;
  const std::uint64_t end = std::min<std::uint64_t>(position + count, f.size);
  auto* to = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t n = (position >> block_shift_); n * block_size_ < end; ++n) {
    const auto [base_at, lo, hi] = piece_of(n, position, end, block_size_);
    std::int32_t b = find(h->file, n);
    if (b < 0) {
      bool failed = false;
      b = load_block(h->file, n, failed);
      if (b < 0) {
        // No room, or the read failed: the piece comes from the base as a plain read gives it.
        // A block that is not cached was never held, so the base has its bytes.
        const std::size_t want = static_cast<std::size_t>(hi - lo);
        long got = failed ? -1
                          : (base().seek(handle, static_cast<std::uint32_t>(lo))
                                 ? base().read(handle, to + (lo - position), want)
                                 : -1);
        if (!failed && got >= 0 && static_cast<std::uint64_t>(got) < want &&
            lo + static_cast<std::uint64_t>(got) >= f.base_size) {
          // Past what the base holds but inside the file: a hole.
          std::memset(to + (lo - position) + got, 0, want - static_cast<std::size_t>(got));
          got = static_cast<long>(want);
        }
        if (got < 0 || static_cast<std::size_t>(got) < want) {
          const std::uint64_t done = lo - position + static_cast<std::uint64_t>(got > 0 ? got : 0);
          h->position = position + done;
          return done > 0 ? static_cast<long>(done) : -1;
        }
        continue;
      }
    }
    std::memcpy(to + (lo - position), data_of(b) + (lo - base_at), hi - lo);
    store_.mark_used(b);
  }
  h->position = end;
  return static_cast<long>(end - position);
}

bool WriteBackPlatform::flush(int handle) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().flush(handle);
  return flush_file(h->file);
}

bool WriteBackPlatform::sync(int handle) {
  HandleState* h = followed(handle);
  if (h != nullptr && !flush_file(h->file)) return false;
  return base().sync(handle);
}

// Drops every block of the file, held ones too, and frees its slot; a block on loan stays (its
// borrower still uses the memory), and with it the slot, until it is given back.
void WriteBackPlatform::drop_file(std::int16_t file) {
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  close_parked(f);
  for (std::size_t i = 0; i < store_.handed_out() && f.blocks > 0; ++i) {
    const auto b = static_cast<std::int32_t>(i);
    if (store_.in_use(b) && store_.file(b) == file && (store_.flags(b) & kLent) == 0) {
      free_block(b);
    }
  }
  if (f.blocks == 0) f = CachedFile{};
}

std::uint8_t* WriteBackPlatform::lend(int handle, std::uint32_t position, std::size_t count) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().lend(handle, position, count);
  CachedFile& f = files_[static_cast<std::size_t>(h->file)];
  // The bytes must end where their block ends: the spare bytes behind them are then the block's
  // own, and no other bytes of the file. (A node of 256 bytes at the start of a block is read.)
  const std::size_t offset = (position & (block_size_ - 1));
  if (count == 0 || count > block_size_ || offset + count != block_size_ ||
      position + count > f.size || f.failed || 2 * (lent_ + 1) > max_blocks_) {
    return nullptr;
  }
  const std::uint64_t n = (position >> block_shift_);
  std::int32_t b = find(h->file, n);
  if (b < 0) {
    bool failed = false;
    b = load_block(h->file, n, failed);
    if (b < 0) return nullptr;  // the read that follows reports what went wrong
  }
  if ((store_.flags(b) & kLent) != 0) return nullptr;
  store_.flags(b) |= kLent;
  store_.mark_used(b);
  lent_ += 1;
  counters_.loans += 1;
  h->position = position + count;
  return data_of(b) + offset;
}

void WriteBackPlatform::prefetch(int handle, std::uint32_t position) {
  HandleState* h = followed(handle);
  if (h == nullptr) return;
  const std::int32_t b = find(h->file, (position >> block_shift_));
  if (b < 0) return;
  const std::uint8_t* data = data_of(b);
  for (std::size_t line = 0; line < block_size_; line += 64) __builtin_prefetch(data + line);
}

void WriteBackPlatform::give_back(int handle, std::uint32_t position) {
  HandleState* h = followed(handle);
  if (h == nullptr) {
    base().give_back(handle, position);
    return;
  }
  const std::int32_t b = find(h->file, (position >> block_shift_));
  if (b < 0 || (store_.flags(b) & kLent) == 0) return;
  store_.flags(b) &= static_cast<std::uint8_t>(~kLent);
  lent_ -= 1;
}

bool WriteBackPlatform::close(int handle) {
  HandleState* h = followed(handle);
  if (h == nullptr) {
    if (handle >= 0 && static_cast<std::size_t>(handle) < handles_.size()) {
      handles_[static_cast<std::size_t>(handle)] = HandleState{};
    }
    return base().close(handle);
  }
  const std::int16_t file = h->file;
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  bool ok = true;
  const bool last_writer = h->writable && writers(f) == 1;
  if (last_writer) {
    ok = flush_file(file);
    release_reservation(f, handle);
  }
  f.handles.erase(std::find(f.handles.begin(), f.handles.end(), handle));
  *h = HandleState{};
  // A file closed with held blocks left (its writes failed) has lost them: nothing can write
  // them any more. Its clean blocks stay for the next open.
  if (f.handles.empty() && (f.failed || !ok)) drop_file(file);
  const bool closed = base().close(handle);
  return ok && closed;
}

bool WriteBackPlatform::close_to_reopen(int handle) {
  HandleState* h = followed(handle);
  if (h == nullptr || !h->writable) return close(handle);
  const std::int16_t file = h->file;
  CachedFile& f = files_[static_cast<std::size_t>(file)];
  if (writers(f) != 1 || f.dirty == 0 || f.failed) return close(handle);
  // The blocks stay held, and so does the space reserved ahead of the file's end.
  f.handles.erase(std::find(f.handles.begin(), f.handles.end(), handle));
  park(f, file, handle);
  return true;
}

bool WriteBackPlatform::write_failed(int handle) {
  HandleState* h = followed(handle);
  if (h == nullptr) return base().write_failed(handle);
  return files_[static_cast<std::size_t>(h->file)].failed;
}

void WriteBackPlatform::write_out() {
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    if (files_[i].in_use && !files_[i].failed) (void)flush_file(static_cast<std::int16_t>(i));
  }
}

bool WriteBackPlatform::remove(const char* name) {
  // The file removed may be one of the closed files still cached, and its identity may come
  // back on another file: closed files are forgotten first, parked ones written out and closed.
  (void)settle_parked();
  for (std::size_t i = 0; i < kMaxFiles; ++i) {
    if (files_[i].in_use && files_[i].handles.empty()) drop_file(static_cast<std::int16_t>(i));
  }
  return base().remove(name);
}

void WriteBackPlatform::exit(int status) {
  write_out();
  base().exit(status);
  std::abort();  // a platform's exit does not return
}

}  // namespace qv
