// platform/read_cache_platform.cc: the read-ahead buffers and the block cache (see the header for
// what they hold). The position of each followed handle is kept here, so a seek only records it;
// the platform beneath is told a position only when a call goes to it, and its own position is
// followed too, so that it is told only when the two differ. A transfer that ends at 0x80000000 or
// past it goes beneath, so a position that no seek can reach is only ever one the platform beneath
// stands at already.
#include "platform/read_cache_platform.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/block_store.h"

namespace qv {
namespace {

constexpr std::uint64_t kFirstRefusedPosition = 0x80000000u;
constexpr int kMaxHandles = 1024;  // handles below this are followed
constexpr int kMaxFiles = 128;     // distinct files open at once
static_assert(kMaxFiles <= BlockStore::kMaxFiles, "every file has numbers in the block store");
constexpr std::uint64_t kBlockSize = BlockStore::kBlockSize;
constexpr std::uint64_t kSectorSize = 128;
static_assert(kBlockSize / kSectorSize <= 8, "a block's sectors are the bits of its flags");
static_assert(kFirstRefusedPosition / kBlockSize <= BlockStore::kNumberLimit,
              "every cached block has a number in the block store");
constexpr std::uint64_t kNoRead = ~std::uint64_t{0};
constexpr int kReadAheadCount = 2;
// A read counts as continuing forwards when it starts at most this far past the previous one's
// end: a scan of variable-length records passes over the unused tail of each area.
constexpr std::uint64_t kForwardGap = 4096;
// A read is read ahead only when it takes at most this share of a read-ahead buffer.
constexpr std::size_t kReadAheadShare = 8;
// Reads up to this size go through the block cache (nodes and records); larger ones, which are
// windows of scans, would only push nodes out of it.
constexpr std::size_t kMaxBlockRead = 16384;
constexpr std::size_t kScratchBytes = kMaxBlockRead + 2 * kBlockSize;
constexpr std::int16_t kNone = -1;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 21;

// Bits of the sectors from `first` to `last` of a block, both included.
std::uint8_t sector_bits(std::uint64_t first, std::uint64_t last) {
  const std::uint32_t upto = (1u << (last + 1)) - 1u;
  return static_cast<std::uint8_t>(upto & ~((1u << first) - 1u));
}

struct FreeMemory {
  void operator()(std::uint8_t* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<std::uint8_t, FreeMemory>;

Memory take_memory(std::size_t bytes) {
  return Memory(static_cast<std::uint8_t*>(std::malloc(bytes)));
}

}  // namespace

struct ReadCachePlatform::Caches {
  struct Handle {
    bool followed = false;      // the position is kept here
    std::int16_t file = kNone;  // the open file the caches know it by
    std::uint64_t position = 0;
    std::uint64_t base_position = 0;   // where the platform beneath stands
    std::uint64_t read_end = kNoRead;  // where the previous read ended
  };
  struct OpenFile {
    int handles = 0;  // 0: the slot is free
    FileIdentity id;
  };
  struct ReadAhead {
    std::int16_t file = kNone;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::uint64_t used = 0;
    Memory data;
  };

  Platform& base;
  Handle handles[kMaxHandles];
  OpenFile files[kMaxFiles];
  bool caching = true;
  BlockStore blocks;
  Memory scratch;
  std::size_t ahead_bytes = 0;
  ReadAhead ahead[kReadAheadCount];
  std::uint64_t ahead_clock = 0;

  Caches(Platform& beneath, const Sizes& sizes)
      : base(beneath),
        blocks(sizes.block_cache_bytes / kBlockSize < kMaxBlocks
                   ? sizes.block_cache_bytes / kBlockSize
                   : kMaxBlocks,
               0) {
    if (blocks.capacity() > 0) scratch = take_memory(kScratchBytes);
    if (sizes.read_ahead_bytes > 0) {
      bool all = true;
      for (ReadAhead& a : ahead) {
        a.data = take_memory(sizes.read_ahead_bytes);
        all = all && a.data != nullptr;
      }
      if (all) ahead_bytes = sizes.read_ahead_bytes;
    }
  }

  bool has_blocks() const { return blocks.capacity() > 0 && scratch != nullptr; }

  Handle* followed(int handle) {
    return handle >= 0 && handle < kMaxHandles && handles[handle].followed ? &handles[handle]
                                                                           : nullptr;
  }

  // Stops caching for good; every handle keeps its position.
  void stop_caching() {
    caching = false;
    for (Handle& h : handles) h.file = kNone;
    for (OpenFile& f : files) f = OpenFile{};
    drop_everything();
  }

  void drop_everything() {
    for (ReadAhead& a : ahead) a.file = kNone;
    blocks.clear();
  }

  std::int16_t file_of(const FileIdentity& id) {
    for (int i = 0; i < kMaxFiles; ++i) {
      if (files[i].handles > 0 && files[i].id == id) return static_cast<std::int16_t>(i);
    }
    for (int i = 0; i < kMaxFiles; ++i) {
      if (files[i].handles == 0) {
        files[i].id = id;
        return static_cast<std::int16_t>(i);
      }
    }
    return kNone;
  }

  // Calls beneath, at the handle's position there.

  bool place_beneath(Handle& h, int handle, std::uint64_t position) {
    if (h.base_position == position) return true;
    if (!base.seek(handle, static_cast<std::uint32_t>(position))) return false;
    h.base_position = position;
    return true;
  }

  long read_beneath(Handle& h, int handle, void* out, std::size_t count, std::uint64_t position) {
    if (!place_beneath(h, handle, position)) return -1;
    const long moved = base.read(handle, out, count);
    if (moved > 0) h.base_position += static_cast<std::uint64_t>(moved);
    return moved;
  }

  long write_beneath(Handle& h, int handle, const void* from, std::size_t count,
                     std::uint64_t position) {
    if (!place_beneath(h, handle, position)) return -1;
    const long moved = base.write(handle, from, count);
    if (moved > 0) h.base_position += static_cast<std::uint64_t>(moved);
    return moved;
  }

  // Block cache.

  // A block for (file, number), which the cache does not hold, holding no sector yet: a free one,
  // or the one the clock chooses.
  BlockStore::Block insert_block(std::int16_t file, std::uint64_t number) {
    const auto n = static_cast<std::uint32_t>(number);
    BlockStore::Block b = blocks.take(file, n);
    if (b != BlockStore::kNoBlock) return b;
    BlockStore::Block victim;
    if (blocks.choose(
            1, [](BlockStore::Block) { return false; }, &victim) == 0)
      return b;
    blocks.free(victim);
    return blocks.take(file, n);
  }

  // Copies [position, position + count) out of the block cache when every sector is held.
  bool read_blocks(std::int16_t file, std::uint64_t position, std::size_t count, void* out) {
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (position + count - 1) / kBlockSize;
    BlockStore::Block found[kMaxBlockRead / kBlockSize + 1];
    for (std::uint64_t n = first; n <= last; ++n) {
      const BlockStore::Block b = blocks.find(file, static_cast<std::uint32_t>(n));
      if (b == BlockStore::kNoBlock) return false;
      const std::uint64_t lo = n == first ? position % kBlockSize : 0;
      const std::uint64_t hi = n == last ? (position + count - 1) % kBlockSize : kBlockSize - 1;
      const std::uint8_t need = sector_bits(lo / kSectorSize, hi / kSectorSize);
      if ((blocks.flags(b) & need) != need) return false;
      found[n - first] = b;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::uint64_t lo = n == first ? position % kBlockSize : 0;
      const std::uint64_t hi = n == last ? (position + count - 1) % kBlockSize + 1 : kBlockSize;
      std::memcpy(to, blocks.data(found[n - first]) + lo, hi - lo);
      to += hi - lo;
      blocks.mark_used(found[n - first]);
    }
    return true;
  }

  // Reads the whole blocks under [position, position + count) from beneath and keeps their whole
  // sectors; the bytes asked for as a read of them alone gives them.
  long fill_blocks(Handle& h, int handle, std::uint64_t position, std::size_t count, void* out) {
    const std::int16_t file = h.file;
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (position + count - 1) / kBlockSize;
    const std::uint64_t start = first * kBlockSize;
    std::uint8_t* area = scratch.get();
    const long moved = read_beneath(
        h, handle, area, static_cast<std::size_t>((last - first + 1) * kBlockSize), start);
    // Whatever came before an error or the end is the file's: it is kept.
    const std::uint64_t got = moved > 0 ? static_cast<std::uint64_t>(moved) : 0;
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::uint64_t at = (n - first) * kBlockSize;
      if (got <= at) break;
      const std::uint64_t have = got - at < kBlockSize ? got - at : kBlockSize;
      const std::uint64_t sectors = have / kSectorSize;
      if (sectors == 0) break;
      BlockStore::Block b = blocks.find(file, static_cast<std::uint32_t>(n));
      if (b == BlockStore::kNoBlock) b = insert_block(file, n);
      if (b == BlockStore::kNoBlock) break;
      std::memcpy(blocks.data(b), area + at, sectors * kSectorSize);
      blocks.flags(b) = static_cast<std::uint8_t>(blocks.flags(b) | sector_bits(0, sectors - 1));
      blocks.mark_used(b);
    }
    const std::uint64_t offset = position - start;
    // Fewer bytes than asked for: the end of the file or an error, and a read of the bytes asked
    // for tells which, as it would without the cache.
    if (got < offset + count) return read_beneath(h, handle, out, count, position);
    std::memcpy(out, area + offset, count);
    return static_cast<long>(count);
  }

  // Read-ahead.

  bool read_ahead(std::int16_t file, std::uint64_t position, std::size_t count, void* out) {
    for (ReadAhead& a : ahead) {
      if (a.file == file && position >= a.start && position + count <= a.start + a.length) {
        std::memcpy(out, a.data.get() + (position - a.start), count);
        a.used = ++ahead_clock;
        return true;
      }
    }
    return false;
  }

  long fill_ahead(Handle& h, int handle, std::uint64_t position, std::size_t count, void* out) {
    ReadAhead* a = &ahead[0];
    for (ReadAhead& r : ahead) {
      if (r.file == h.file) {
        a = &r;
        break;
      }
      if (r.used < a->used) a = &r;
    }
    a->file = kNone;
    const long moved = read_beneath(h, handle, a->data.get(), ahead_bytes, position);
    if (moved > 0) {
      a->file = h.file;
      a->start = position;
      a->length = static_cast<std::size_t>(moved);
      a->used = ++ahead_clock;
    }
    if (moved < static_cast<long>(count)) return read_beneath(h, handle, out, count, position);
    std::memcpy(out, a->data.get(), count);
    return static_cast<long>(count);
  }

  // Both caches.

  long read(Handle& h, int handle, void* out, std::size_t count, std::uint64_t position) {
    const std::int16_t file = h.file;
    if (!caching || file == kNone || position + count >= kFirstRefusedPosition) {
      return read_beneath(h, handle, out, count, position);
    }
    if (read_ahead(file, position, count, out)) return static_cast<long>(count);
    if (has_blocks() && count <= kMaxBlockRead && read_blocks(file, position, count, out)) {
      return static_cast<long>(count);
    }
    const bool forward =
        h.read_end != kNoRead && position >= h.read_end && position - h.read_end <= kForwardGap;
    // Only small reads are read ahead: a large one is a scan's own window already, and reading
    // more behind it would mostly copy bytes that its next window reads again.
    if (forward && count <= ahead_bytes / kReadAheadShare) {
      return fill_ahead(h, handle, position, count, out);
    }
    if (has_blocks() && count <= kMaxBlockRead) return fill_blocks(h, handle, position, count, out);
    return read_beneath(h, handle, out, count, position);
  }

  // After a write of [position, position + count) of the file that moved `moved`.
  void written(std::int16_t file, std::uint64_t position, const void* buffer, std::size_t count,
               long moved) {
    if (!caching || file == kNone || position >= kFirstRefusedPosition) return;
    const bool whole = moved == static_cast<long>(count);
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t end =
        position + count < kFirstRefusedPosition ? position + count : kFirstRefusedPosition;
    for (ReadAhead& a : ahead) {
      if (a.file != file || end <= a.start || position >= a.start + a.length) continue;
      if (!whole) {
        a.file = kNone;
        continue;
      }
      const std::uint64_t lo = position > a.start ? position : a.start;
      const std::uint64_t hi = end < a.start + a.length ? end : a.start + a.length;
      std::memcpy(a.data.get() + (lo - a.start), from + (lo - position), hi - lo);
    }
    if (!has_blocks()) return;
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (end - 1) / kBlockSize;
    for (std::uint64_t n = first; n <= last; ++n) {
      BlockStore::Block b = blocks.find(file, static_cast<std::uint32_t>(n));
      if (!whole) {
        if (b != BlockStore::kNoBlock) blocks.free(b);
        continue;
      }
      const std::uint64_t base_at = n * kBlockSize;
      const std::uint64_t lo = position > base_at ? position - base_at : 0;
      const std::uint64_t hi = end < base_at + kBlockSize ? end - base_at : kBlockSize;
      // The sectors that the write covers whole.
      const std::uint64_t first_whole = (lo + kSectorSize - 1) / kSectorSize;
      const std::uint64_t past_whole = hi / kSectorSize;
      const std::uint8_t covered =
          past_whole > first_whole ? sector_bits(first_whole, past_whole - 1) : 0;
      if (b == BlockStore::kNoBlock) {
        // Large writes (a write-back cache's runs of blocks) update cached copies only: like
        // large reads, they would push nodes out.
        if (covered == 0 || count > kMaxBlockRead) continue;
        b = insert_block(file, n);
        if (b == BlockStore::kNoBlock) continue;
      }
      std::memcpy(blocks.data(b) + lo, from + (base_at + lo - position), hi - lo);
      blocks.flags(b) = static_cast<std::uint8_t>(blocks.flags(b) | covered);
      blocks.mark_used(b);
    }
  }

  // Drops everything cached of the file.
  void forget(std::int16_t file) {
    for (ReadAhead& a : ahead) {
      if (a.file == file) a.file = kNone;
    }
    for (std::size_t i = 0; i < blocks.handed_out(); ++i) {
      const auto b = static_cast<BlockStore::Block>(i);
      if (blocks.in_use(b) && blocks.file(b) == file) blocks.free(b);
    }
  }
};

ReadCachePlatform::ReadCachePlatform(Platform& base, const Sizes& sizes)
    : ForwardingPlatform(base), caches_(new (std::nothrow) Caches(base, sizes)) {}

ReadCachePlatform::~ReadCachePlatform() = default;

bool ReadCachePlatform::caching() const { return caches_ != nullptr && caches_->caching; }

// Follows a handle just opened: its position is kept here and, while caching lasts, the caches of
// its file (emptied first when the open truncated it).
int ReadCachePlatform::track(int handle, bool truncated) {
  if (handle < 0 || caches_ == nullptr) return handle;
  Caches& c = *caches_;
  if (handle < kMaxHandles) c.handles[handle] = Caches::Handle{};
  if (!c.caching) return handle;
  FileIdentity id;
  if (!base().identify(handle, id)) return handle;  // not a file: passed through
  if (handle >= kMaxHandles) {
    c.stop_caching();
    return handle;
  }
  const std::int16_t file = c.file_of(id);
  if (file == kNone) {
    c.stop_caching();
    return handle;
  }
  if (truncated) c.forget(file);
  c.files[file].handles += 1;
  Caches::Handle& h = c.handles[handle];
  h.followed = true;
  h.file = file;
  return handle;
}

void ReadCachePlatform::untrack(int handle) {
  if (caches_ == nullptr) return;
  Caches& c = *caches_;
  Caches::Handle* h = c.followed(handle);
  if (h == nullptr) return;
  if (c.caching && h->file != kNone) {
    Caches::OpenFile& file = c.files[h->file];
    file.handles -= 1;
    if (file.handles == 0) {
      c.forget(h->file);
      file = Caches::OpenFile{};
    }
  }
  *h = Caches::Handle{};
}

int ReadCachePlatform::open_existing(const char* name) {
  return track(base().open_existing(name), false);
}
int ReadCachePlatform::open_read_only(const char* name) {
  return track(base().open_read_only(name), false);
}
int ReadCachePlatform::create_truncate(const char* name) {
  return track(base().create_truncate(name), true);
}
// The file is new, so nothing cached of an earlier file of the same identity may stand.
int ReadCachePlatform::create_new(const char* name) { return track(base().create_new(name), true); }
int ReadCachePlatform::open_no_follow(const char* name) {
  return track(base().open_no_follow(name), false);
}

bool ReadCachePlatform::seek(int handle, std::uint32_t position) {
  Caches::Handle* h = caches_ != nullptr ? caches_->followed(handle) : nullptr;
  if (h == nullptr) return base().seek(handle, position);
  // A file takes every position below the limit, also beyond its end.
  if (position >= kFirstRefusedPosition) return false;
  h->position = position;
  return true;
}

long ReadCachePlatform::read(int handle, void* buffer, std::size_t count) {
  Caches::Handle* h = caches_ != nullptr ? caches_->followed(handle) : nullptr;
  if (h == nullptr) return base().read(handle, buffer, count);
  if (count == 0) return 0;
  const std::uint64_t position = h->position;
  const long moved = caches_->read(*h, handle, buffer, count, position);
  if (moved > 0) h->position += static_cast<std::uint64_t>(moved);
  h->read_end = moved >= 0 ? position + static_cast<std::uint64_t>(moved) : kNoRead;
  return moved;
}

long ReadCachePlatform::write(int handle, const void* buffer, std::size_t count) {
  Caches::Handle* h = caches_ != nullptr ? caches_->followed(handle) : nullptr;
  if (h == nullptr) {
    const long moved = base().write(handle, buffer, count);
    if (moved > 0 && caches_ != nullptr && caches_->caching) caches_->drop_everything();
    return moved;
  }
  if (count == 0) return 0;
  const std::uint64_t position = h->position;
  const long moved = caches_->write_beneath(*h, handle, buffer, count, position);
  caches_->written(h->file, position, buffer, count, moved);
  if (moved > 0) h->position += static_cast<std::uint64_t>(moved);
  return moved;
}

bool ReadCachePlatform::close(int handle) {
  untrack(handle);
  return base().close(handle);
}

bool ReadCachePlatform::close_to_reopen(int handle) {
  untrack(handle);
  return base().close_to_reopen(handle);
}

}  // namespace qv
