// platform/posix_platform.cc: the only file of the product that includes operating-system headers.
// Console output goes through stdout, flushed after every write; engine files through file
// descriptors; the run lock is a flock on the parameter file; the signal set-up of a run is at
// the end.
//
// Engine files. The position of each handle on a regular file is kept here, so a seek only
// records it, and reads and writes are pread and pwrite there. In front of every such file sit
// two caches, both write-through: a write goes to the file at once, and then into whatever copy
// of the bytes it covers is cached, so a read after a write always sees the written bytes.
//  - Read-ahead: a small read that continues forwards from the previous read of its handle and
//    is not cached fills a read-ahead buffer at its position; a scan of a data file then costs
//    one system call per buffer. Two buffers, each kept for one file, the least recently used
//    reused.
//  - Block cache: 512-byte blocks of files, reused in clock order (blocks not used lately go
//    first), each with a mask of the 128-byte sectors that it holds. Other reads of up to 16 KiB
//    fill the whole blocks they touch; a write that covers whole sectors puts them into the
//    cache, so a node that leaves the node pool and comes back later is read from memory. Larger
//    reads go straight to the file.
// A cached byte is always a copy of a byte that exists in the file: the caches keep only what was
// read from the file or written to it, and a file never shrinks here except through
// create_truncate, which drops what is cached of it (as create_new does of a file's identity). A
// read that needs a byte not cached (those at and past the end of the file among them) goes to
// the file, so short reads at the end and errors are the operating system's own; on a failed or
// short write the cached copies of the range are dropped.
//
// The caches follow a file by its device and inode, so several handles on one file share them,
// and they are dropped with the file's last handle. They assume that no other program writes to
// a file while this one holds it open (the engine takes no locks and shares no files). Should a
// regular file be opened that they cannot follow (no slot left, a descriptor beyond the table, a
// failed fstat), caching stops for the rest of the run: every read then goes to the file.
#include "platform/posix_platform.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {
namespace {

constexpr std::uint32_t kFirstRefusedPosition = 0x80000000u;
constexpr int kMaxHandles = 1024;  // descriptors below this are followed
constexpr int kMaxFiles = 128;     // distinct files open at once
constexpr std::uint64_t kBlockSize = 512;
constexpr std::uint64_t kSectorSize = 128;
constexpr std::uint64_t kSectorsPerBlock = kBlockSize / kSectorSize;
static_assert(kSectorsPerBlock <= 8, "a block's sectors are the bits of one byte");
constexpr std::uint64_t kNoRead = ~std::uint64_t{0};
// Positions from here on are never cached; a write that reaches them stops caching.
constexpr std::uint64_t kCacheLimit = std::uint64_t{1} << 40;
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
constexpr std::int32_t kNone = -1;
// A slot of the block table: the block's file and number above, its index in the low bits.
constexpr int kIndexBits = 22;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 21;
static_assert(kMaxBlocks <= kIndexMask, "every block index fits its slot");
static_assert(kCacheLimit / kBlockSize <= std::uint64_t{1} << 32, "a block number fits 32 bits");

// The outcome of a full transfer: the bytes moved, and whether it ended on an error rather than
// at the end of the file.
struct Moved {
  std::size_t bytes;
  bool error;
};

// As a plain read or write reports it: the bytes moved, or -1 when an error came first.
long as_result(Moved m) { return m.error && m.bytes == 0 ? -1 : static_cast<long>(m.bytes); }

// Like read(2) repeated until `count` bytes, the end of the file or an error; interruptions are
// retried. A regular file returns fewer bytes only at its end.
Moved pread_full(int fd, void* buffer, std::size_t count, std::uint64_t position) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, true};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, false};
}

Moved pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t position) {
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::pwrite(fd, p + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, true};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, false};
}

// Reads and writes at the descriptor's own position, for descriptors not followed here.
long plain_read(int handle, void* buffer, std::size_t count) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

long plain_write(int handle, const void* buffer, std::size_t count) {
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

// Bits of the sectors from `first` to `last` of a block, both included.
std::uint32_t sector_bits(std::uint64_t first, std::uint64_t last) {
  const std::uint32_t upto = last >= 31 ? ~0u : (1u << (last + 1)) - 1u;
  return upto & ~((1u << first) - 1u);
}

template <typename T>
T* take_memory(std::size_t count) {
  return static_cast<T*>(std::malloc(count * sizeof(T)));
}

// Writes every byte of a block just taken, so that all of its pages are resident from the start.
// Not with zeros: malloc followed by a clearing memset may be turned into calloc, which leaves
// fresh pages untouched.
void touch(std::uint8_t* block, std::size_t size) { std::memset(block, 0xA5, size); }

}  // namespace

struct PosixPlatform::Files {
  struct Handle {
    bool followed = false;           // the position is kept here
    std::int16_t file = kNone;       // the open file the caches know it by
    std::uint64_t position = 0;
    std::uint64_t read_end = kNoRead;  // where the previous read ended
  };
  struct OpenFile {
    int handles = 0;  // 0: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct BlockTag {
    std::uint32_t number;  // position / kBlockSize
    std::int16_t file;     // kNone: the block is free
  };
  struct ReadAhead {
    std::int16_t file = kNone;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::uint64_t used = 0;
    std::uint8_t* data = nullptr;
  };

  Handle handles[kMaxHandles];
  OpenFile files[kMaxFiles];
  bool caching = true;

  // The block cache. A block is found through an open-addressing table whose slots hold the
  // block's file and number next to its index, so that a lookup reads one slot and no block
  // record. Blocks are reused in clock order: a block used since the hand last passed it is
  // spared once.
  std::size_t block_count = 0;
  std::uint8_t* block_data = nullptr;
  BlockTag* tags = nullptr;
  std::uint8_t* valid = nullptr;       // per block, bit s: sector s holds the file's bytes
  std::uint8_t* referenced = nullptr;  // per block, used since the hand passed
  std::int32_t* free_blocks = nullptr;
  std::size_t free_count = 0;
  std::size_t hand = 0;
  std::uint64_t* slots = nullptr;  // 0 empty; else key << kIndexBits | block index
  std::uint64_t slot_mask = 0;
  int slot_shift = 64;
  std::uint8_t* scratch = nullptr;

  std::size_t ahead_bytes = 0;
  ReadAhead ahead[kReadAheadCount];
  std::uint64_t ahead_clock = 0;

  explicit Files(const CacheSizes& sizes) {
    // All cache memory is taken and touched here, once: the program's resident set is then the
    // same whatever the size of the files.
    std::size_t count = sizes.block_cache_bytes / kBlockSize;
    if (count > kMaxBlocks) count = kMaxBlocks;
    // At most four slots in five in use: probes stay short.
    std::size_t slot_count = 2;
    int bits = 1;
    while (slot_count < count + count / 4) {
      slot_count *= 2;
      ++bits;
    }
    if (count > 0) {
      block_data = take_memory<std::uint8_t>(count * kBlockSize);
      tags = take_memory<BlockTag>(count);
      valid = take_memory<std::uint8_t>(count);
      referenced = take_memory<std::uint8_t>(count);
      free_blocks = take_memory<std::int32_t>(count);
      slots = take_memory<std::uint64_t>(slot_count);
      scratch = take_memory<std::uint8_t>(kScratchBytes);
      if (block_data != nullptr && tags != nullptr && valid != nullptr && referenced != nullptr &&
          free_blocks != nullptr && slots != nullptr && scratch != nullptr) {
        block_count = count;
        slot_mask = slot_count - 1;
        slot_shift = 64 - bits;
        touch(block_data, count * kBlockSize);
        touch(scratch, kScratchBytes);
        for (std::size_t i = 0; i < slot_count; ++i) slots[i] = 0;
        for (std::size_t i = 0; i < count; ++i) {
          tags[i] = BlockTag{0, kNone};
          valid[i] = 0;
          referenced[i] = 0;
          free_blocks[i] = static_cast<std::int32_t>(count - 1 - i);
        }
        free_count = count;
      }
    }
    if (sizes.read_ahead_bytes > 0) {
      bool all = true;
      for (ReadAhead& a : ahead) {
        a.data = take_memory<std::uint8_t>(sizes.read_ahead_bytes);
        if (a.data == nullptr) {
          all = false;
        } else {
          touch(a.data, sizes.read_ahead_bytes);
        }
      }
      if (all) ahead_bytes = sizes.read_ahead_bytes;
    }
  }

  ~Files() {
    std::free(block_data);
    std::free(tags);
    std::free(valid);
    std::free(referenced);
    std::free(free_blocks);
    std::free(slots);
    std::free(scratch);
    for (ReadAhead& a : ahead) std::free(a.data);
  }

  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  bool followed(int handle) const {
    return handle >= 0 && handle < kMaxHandles && handles[handle].followed;
  }

  // Stops caching for good; every handle keeps its position.
  void stop_caching() {
    caching = false;
    for (Handle& h : handles) h.file = kNone;
    for (OpenFile& f : files) f = OpenFile{};
    for (ReadAhead& a : ahead) a.file = kNone;
  }

  std::int16_t file_of(dev_t device, ino_t inode) {
    for (int i = 0; i < kMaxFiles; ++i) {
      if (files[i].handles > 0 && files[i].device == device && files[i].inode == inode) {
        return static_cast<std::int16_t>(i);
      }
    }
    for (int i = 0; i < kMaxFiles; ++i) {
      if (files[i].handles == 0) {
        files[i].device = device;
        files[i].inode = inode;
        return static_cast<std::int16_t>(i);
      }
    }
    return kNone;
  }

  // Block cache.

  std::uint8_t* data_of(std::int32_t i) {
    return block_data + static_cast<std::size_t>(i) * kBlockSize;
  }

  static std::uint64_t key_of(std::int16_t file, std::uint32_t number) {
    return static_cast<std::uint64_t>(file + 1) << 32 | number;
  }
  std::uint64_t home_of(std::uint64_t key) const {
    return (key * 0x9E3779B97F4A7C15u) >> slot_shift;
  }

  std::int32_t find(std::int16_t file, std::uint32_t number) const {
    const std::uint64_t key = key_of(file, number);
    for (std::uint64_t h = home_of(key);; h = (h + 1) & slot_mask) {
      const std::uint64_t slot = slots[h];
      if (slot == 0) return kNone;
      if (slot >> kIndexBits == key) return static_cast<std::int32_t>(slot & kIndexMask);
    }
  }

  void erase_slot(std::uint64_t key) {
    std::uint64_t i = home_of(key);
    while (slots[i] >> kIndexBits != key) i = (i + 1) & slot_mask;
    // Linear probing without tombstones: the entries behind the hole that cannot be found from
    // their home slot any more move into it.
    for (std::uint64_t j = (i + 1) & slot_mask; slots[j] != 0; j = (j + 1) & slot_mask) {
      const std::uint64_t home = home_of(slots[j] >> kIndexBits);
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = 0;
  }

  void remove_block(std::int32_t i) {
    erase_slot(key_of(tags[i].file, tags[i].number));
    tags[i].file = kNone;
    valid[i] = 0;
    referenced[i] = 0;
    free_blocks[free_count++] = i;
  }

  // A block for (file, number), which the cache does not hold, holding no sector yet: a free one,
  // or the first in clock order not used since the hand last passed it.
  std::int32_t insert_block(std::int16_t file, std::uint32_t number) {
    std::int32_t i;
    if (free_count > 0) {
      i = free_blocks[--free_count];
    } else {
      for (;;) {
        const auto h = static_cast<std::int32_t>(hand);
        hand = hand + 1 == block_count ? 0 : hand + 1;
        if (referenced[h] == 0) {
          i = h;
          erase_slot(key_of(tags[i].file, tags[i].number));
          break;
        }
        referenced[h] = 0;
      }
    }
    tags[i] = BlockTag{number, file};
    valid[i] = 0;
    referenced[i] = 1;
    const std::uint64_t key = key_of(file, number);
    std::uint64_t h = home_of(key);
    while (slots[h] != 0) h = (h + 1) & slot_mask;
    slots[h] = key << kIndexBits | static_cast<std::uint64_t>(i);
    return i;
  }

  // Copies [position, position + count) out of the block cache when every sector is held.
  bool read_blocks(std::int16_t file, std::uint64_t position, std::size_t count, void* out) {
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (position + count - 1) / kBlockSize;
    std::int32_t found[kMaxBlockRead / kBlockSize + 1];
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::int32_t i = find(file, static_cast<std::uint32_t>(n));
      if (i == kNone) return false;
      const std::uint64_t lo = n == first ? position % kBlockSize : 0;
      const std::uint64_t hi = n == last ? (position + count - 1) % kBlockSize : kBlockSize - 1;
      const std::uint32_t need = sector_bits(lo / kSectorSize, hi / kSectorSize);
      if ((valid[i] & need) != need) return false;
      found[n - first] = i;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::uint64_t lo = n == first ? position % kBlockSize : 0;
      const std::uint64_t hi = n == last ? (position + count - 1) % kBlockSize + 1 : kBlockSize;
      std::memcpy(to, data_of(found[n - first]) + lo, hi - lo);
      to += hi - lo;
      referenced[found[n - first]] = 1;
    }
    return true;
  }

  // Reads the whole blocks under [position, position + count) from the file, keeps their whole
  // sectors, and hands out the bytes asked for as a plain read would.
  long fill_blocks(int fd, std::int16_t file, std::uint64_t position, std::size_t count,
                   void* out) {
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (position + count - 1) / kBlockSize;
    const std::uint64_t start = first * kBlockSize;
    const Moved m = pread_full(fd, scratch, (last - first + 1) * kBlockSize, start);
    const std::uint64_t offset = position - start;
    // An error inside the bytes asked for: a plain read decides what the caller gets.
    if (m.error && m.bytes < offset + count) return as_result(pread_full(fd, out, count, position));
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::uint64_t at = (n - first) * kBlockSize;
      if (m.bytes <= at) break;
      const std::uint64_t have = m.bytes - at < kBlockSize ? m.bytes - at : kBlockSize;
      const std::uint64_t sectors = have / kSectorSize;
      if (sectors == 0) break;
      std::int32_t i = find(file, static_cast<std::uint32_t>(n));
      if (i == kNone) i = insert_block(file, static_cast<std::uint32_t>(n));
      std::memcpy(data_of(i), scratch + at, sectors * kSectorSize);
      valid[i] = static_cast<std::uint8_t>(valid[i] | sector_bits(0, sectors - 1));
      referenced[i] = 1;
    }
    const std::size_t available = m.bytes > offset ? m.bytes - offset : 0;
    const std::size_t n = count < available ? count : available;
    std::memcpy(out, scratch + offset, n);
    return static_cast<long>(n);
  }

  // Read-ahead.

  bool read_ahead(std::int16_t file, std::uint64_t position, std::size_t count, void* out) {
    for (ReadAhead& a : ahead) {
      if (a.file == file && position >= a.start && position + count <= a.start + a.length) {
        std::memcpy(out, a.data + (position - a.start), count);
        a.used = ++ahead_clock;
        return true;
      }
    }
    return false;
  }

  long fill_ahead(int fd, std::int16_t file, std::uint64_t position, std::size_t count,
                  void* out) {
    ReadAhead* a = &ahead[0];
    for (ReadAhead& r : ahead) {
      if (r.file == file) {
        a = &r;
        break;
      }
      if (r.used < a->used) a = &r;
    }
    a->file = kNone;
    const Moved m = pread_full(fd, a->data, ahead_bytes, position);
    if (m.error && m.bytes < count) return as_result(pread_full(fd, out, count, position));
    a->file = file;
    a->start = position;
    a->length = m.bytes;
    a->used = ++ahead_clock;
    const std::size_t n = count < m.bytes ? count : m.bytes;
    std::memcpy(out, a->data, n);
    return static_cast<long>(n);
  }

  // Both caches.

  long read(Handle& h, int fd, void* out, std::size_t count, std::uint64_t position) {
    const std::int16_t file = h.file;
    if (!caching || file == kNone || position + count > kCacheLimit) {
      return as_result(pread_full(fd, out, count, position));
    }
    if (read_ahead(file, position, count, out)) return static_cast<long>(count);
    if (block_count > 0 && count <= kMaxBlockRead && read_blocks(file, position, count, out)) {
      return static_cast<long>(count);
    }
    const bool forward = h.read_end != kNoRead && position >= h.read_end &&
                         position - h.read_end <= kForwardGap;
    // Only small reads are read ahead: a large one is a scan's own window already, and reading
    // more behind it would mostly copy bytes that its next window reads again.
    if (forward && count <= ahead_bytes / kReadAheadShare) {
      return fill_ahead(fd, file, position, count, out);
    }
    if (block_count > 0 && count <= kMaxBlockRead) {
      return fill_blocks(fd, file, position, count, out);
    }
    return as_result(pread_full(fd, out, count, position));
  }

  // After a write of [position, position + count) that moved `m`.
  void written(std::int16_t file, std::uint64_t position, const void* buffer, std::size_t count,
               Moved m) {
    if (!caching || file == kNone) return;
    if (position + count > kCacheLimit) {
      stop_caching();
      return;
    }
    const bool whole = !m.error && m.bytes == count;
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t end = position + count;
    for (ReadAhead& a : ahead) {
      if (a.file != file || end <= a.start || position >= a.start + a.length) continue;
      if (!whole) {
        a.file = kNone;
        continue;
      }
      const std::uint64_t lo = position > a.start ? position : a.start;
      const std::uint64_t hi = end < a.start + a.length ? end : a.start + a.length;
      std::memcpy(a.data + (lo - a.start), from + (lo - position), hi - lo);
    }
    if (block_count == 0) return;
    const std::uint64_t first = position / kBlockSize;
    const std::uint64_t last = (end - 1) / kBlockSize;
    for (std::uint64_t n = first; n <= last; ++n) {
      std::int32_t i = find(file, static_cast<std::uint32_t>(n));
      if (!whole) {
        if (i != kNone) remove_block(i);
        continue;
      }
      const std::uint64_t base = n * kBlockSize;
      const std::uint64_t lo = position > base ? position - base : 0;
      const std::uint64_t hi = end < base + kBlockSize ? end - base : kBlockSize;
      // The sectors that the write covers whole.
      const std::uint64_t first_whole = (lo + kSectorSize - 1) / kSectorSize;
      const std::uint64_t past_whole = hi / kSectorSize;
      const std::uint32_t covered =
          past_whole > first_whole ? sector_bits(first_whole, past_whole - 1) : 0;
      if (i == kNone) {
        // Large writes (a write-back cache's runs of blocks) update cached copies only: like
        // large reads, they would push nodes out.
        if (covered == 0 || count > kMaxBlockRead) continue;
        i = insert_block(file, static_cast<std::uint32_t>(n));
      }
      std::memcpy(data_of(i) + lo, from + (base + lo - position), hi - lo);
      valid[i] = static_cast<std::uint8_t>(valid[i] | covered);
      referenced[i] = 1;
    }
  }

  // Drops everything cached of the file.
  void forget(std::int16_t file) {
    for (ReadAhead& a : ahead) {
      if (a.file == file) a.file = kNone;
    }
    for (std::size_t i = 0; i < block_count; ++i) {
      if (tags[i].file == file) remove_block(static_cast<std::int32_t>(i));
    }
  }
};

PosixPlatform::PosixPlatform() : PosixPlatform(CacheSizes{}) {}

PosixPlatform::PosixPlatform(const CacheSizes& sizes) : files_(new (std::nothrow) Files(sizes)) {}

PosixPlatform::~PosixPlatform() {
  if (run_lock_ >= 0) ::close(run_lock_);
  unlock_shared();
  for (void*& s : streams_) {
    if (s != nullptr) std::fclose(static_cast<std::FILE*>(s));
    s = nullptr;
  }
  std::fflush(stdout);
}

bool PosixPlatform::caching() const { return files_ != nullptr && files_->caching; }

// Flushed after every write, so that a reader of a pipe or a log sees each line and progress
// mark as it is printed. A failed write (a closed pipe, a full disk) is not reported: the run
// goes on, and its files do not depend on its output.
void PosixPlatform::console_write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void PosixPlatform::error_write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

bool PosixPlatform::current_directory(char* buffer, std::size_t size) {
  return size > 0 && ::getcwd(buffer, size) != nullptr;
}

namespace {
// flock, not fcntl: its lock belongs to the open file, so it needs no write permission, and it
// conflicts with a second open of the same file in this process as in any other. Opens `name`
// and takes the lock `operation` (LOCK_EX or LOCK_SH) on a descriptor of its own, left in `fd`.
Platform::RunLock take_flock(const char* name, int operation, int& fd) {
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Platform::RunLock::kUnavailable;
  int rc;
  do rc = ::flock(fd, operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return Platform::RunLock::kTaken;
  const bool busy = errno == EWOULDBLOCK;
  ::close(fd);
  fd = -1;
  return busy ? Platform::RunLock::kBusy : Platform::RunLock::kUnavailable;
}
}  // namespace

Platform::RunLock PosixPlatform::lock_run(const char* name) {
  int fd;
  const RunLock outcome = take_flock(name, LOCK_EX, fd);
  if (outcome != RunLock::kTaken) return outcome;
  if (run_lock_ >= 0) ::close(run_lock_);
  run_lock_ = fd;
  return RunLock::kTaken;
}

bool PosixPlatform::lock_held_elsewhere(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also gives back the shared lock, if one was taken
  return held;
}

// A shared lock beside lock_run's exclusive one: the two conflict whichever process (this one
// too) asks, and the checker's lock_held_elsewhere, which asks for a shared one, passes.
Platform::RunLock PosixPlatform::lock_shared(const char* name) {
  int fd;
  const RunLock outcome = take_flock(name, LOCK_SH, fd);
  if (outcome != RunLock::kTaken) return outcome;
  unlock_shared();
  shared_lock_ = fd;
  return RunLock::kTaken;
}

void PosixPlatform::unlock_shared() {
  if (shared_lock_ >= 0) ::close(shared_lock_);  // closing the descriptor gives the lock back
  shared_lock_ = -1;
}

int PosixPlatform::open_text(const char* name) {
  for (int i = 0; i < kMaxStreams; ++i) {
    if (streams_[i] == nullptr) {
      std::FILE* f = std::fopen(name, "r");
      if (f == nullptr) return -1;
      streams_[i] = f;
      return i;
    }
  }
  return -1;
}

int PosixPlatform::text_getc(int stream) {
  if (stream < 0 || stream >= kMaxStreams || streams_[stream] == nullptr) return -1;
  const int c = std::fgetc(static_cast<std::FILE*>(streams_[stream]));
  return c == EOF ? -1 : c;
}

void PosixPlatform::close_text(int stream) {
  if (stream < 0 || stream >= kMaxStreams || streams_[stream] == nullptr) return;
  std::fclose(static_cast<std::FILE*>(streams_[stream]));
  streams_[stream] = nullptr;
}

// Follows a descriptor just opened: a regular file gets its position kept here and, while
// caching lasts, the caches of its file (emptied first when the open truncated it).
int PosixPlatform::track_open(int fd, bool truncated) {
  if (fd < 0 || files_ == nullptr) return fd < 0 ? -1 : fd;
  Files& f = *files_;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  // Pipes, devices and directories keep the operating system's own positions and calls.
  if (known && !S_ISREG(st.st_mode)) {
    if (fd < kMaxHandles) f.handles[fd] = Files::Handle{};
    return fd;
  }
  if (!known || fd >= kMaxHandles) {
    f.stop_caching();
    return fd;
  }
  Files::Handle& h = f.handles[fd];
  h = Files::Handle{};
  h.followed = true;
  if (!f.caching) return fd;
  const std::int16_t file = f.file_of(st.st_dev, st.st_ino);
  if (file == kNone) {
    f.stop_caching();
    return fd;
  }
  if (truncated) f.forget(file);
  f.files[file].handles += 1;
  h.file = file;
  return fd;
}

int PosixPlatform::open_existing(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd, false);
}

int PosixPlatform::open_read_only(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd, false);
}

int PosixPlatform::create_truncate(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  return track_open(fd, true);
}

// O_EXCL refuses whatever stands at the name, a symbolic link included (dangling or not), and
// O_NOFOLLOW says the same of a link once more. The file is new, so nothing cached of an earlier
// file of the same identity may stand.
int PosixPlatform::create_new(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  return track_open(fd, true);
}

int PosixPlatform::open_no_follow(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd, false);
}

namespace {

FileOwner owner_from(const struct stat& st) {
  return FileOwner{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
                   static_cast<std::uint32_t>(st.st_mode & 0777)};
}

}  // namespace

bool is_symbolic_link_path(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool descriptor_owner(int fd, FileOwner& owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  owner = owner_from(st);
  return true;
}

bool give_descriptor_owner(int fd, const FileOwner& owner) {
  int rc;
  do rc = ::fchown(fd, static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  do rc = ::fchmod(fd, static_cast<mode_t>(owner.permissions & 0777));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool PosixPlatform::is_symbolic_link(const char* name) { return is_symbolic_link_path(name); }

bool PosixPlatform::owner_of(const char* name, FileOwner& owner) {
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  owner = owner_from(st);
  return true;
}

bool PosixPlatform::set_owner(int handle, const FileOwner& owner) {
  return give_descriptor_owner(handle, owner);
}

bool PosixPlatform::seek(int handle, std::uint32_t position) {
  if (position >= kFirstRefusedPosition) return false;
  // A regular file accepts every position below the limit, also beyond its end.
  if (files_ != nullptr && files_->followed(handle)) {
    files_->handles[handle].position = position;
    return true;
  }
  return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

long PosixPlatform::read(int handle, void* buffer, std::size_t count) {
  // A short read from a regular file means the end of the file; the caller sees "all" or
  // "fewer than asked", and -1 only when an error came before any byte.
  if (files_ == nullptr || !files_->followed(handle)) return plain_read(handle, buffer, count);
  if (count == 0) return 0;
  Files::Handle& h = files_->handles[handle];
  const std::uint64_t position = h.position;
  const long moved = files_->read(h, handle, buffer, count, position);
  if (moved > 0) h.position += static_cast<std::uint64_t>(moved);
  h.read_end = moved >= 0 ? position + static_cast<std::uint64_t>(moved) : kNoRead;
  return moved;
}

long PosixPlatform::write(int handle, const void* buffer, std::size_t count) {
  if (files_ == nullptr || !files_->followed(handle)) return plain_write(handle, buffer, count);
  if (count == 0) return 0;
  Files::Handle& h = files_->handles[handle];
  const std::uint64_t position = h.position;
  const Moved m = pwrite_full(handle, buffer, count, position);
  files_->written(h.file, position, buffer, count, m);
  const long moved = as_result(m);
  if (moved > 0) h.position += static_cast<std::uint64_t>(moved);
  return moved;
}

bool PosixPlatform::close(int handle) {
  if (files_ != nullptr && files_->followed(handle)) {
    Files& f = *files_;
    Files::Handle& h = f.handles[handle];
    if (f.caching && h.file != kNone) {
      Files::OpenFile& file = f.files[h.file];
      file.handles -= 1;
      if (file.handles == 0) {
        f.forget(h.file);
        file = Files::OpenFile{};
      }
    }
    h = Files::Handle{};
  }
  // The descriptor is released even when close reports an error.
  return ::close(handle) == 0;
}

long long PosixPlatform::file_size(int handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool PosixPlatform::sync(int handle) { return ::fsync(handle) == 0; }

bool PosixPlatform::remove(const char* name) { return ::unlink(name) == 0; }

bool PosixPlatform::identify(int handle, FileIdentity& identity) {
  struct stat st;
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

// Space without a change of size: the file's bytes and its size stay as they are, and a later
// write inside the range needs no new blocks. File systems that cannot (EOPNOTSUPP) say false.
bool PosixPlatform::reserve(int handle, std::uint64_t position, std::uint64_t length) {
  if (length == 0) return true;
#ifndef __linux__
  (void)handle;
  (void)position;
  return false;  // no reservation that keeps the size: writes that extend a file go through
#else
  int rc;
  do rc = ::fallocate(handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(position),
                      static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
#endif
}

void PosixPlatform::release_reserved(int handle, std::uint64_t position, std::uint64_t length) {
  if (length == 0) return;
#ifndef __linux__
  (void)handle;
  (void)position;
#else
  // A file cut to the size it has keeps every byte and loses the blocks reserved past its end.
  // Elsewhere (the end has moved on) a punched hole past the end does the same where the file
  // system takes one.
  struct stat st;
  if (::fstat(handle, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == position) {
    int rc;
    do rc = ::ftruncate(handle, static_cast<off_t>(position));
    while (rc != 0 && errno == EINTR);
    return;
  }
  (void)::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(position), static_cast<off_t>(length));
#endif
}

void* PosixPlatform::allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void PosixPlatform::release(void* block) { std::free(block); }

void PosixPlatform::exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

namespace {

const char* interrupted_text = nullptr;
std::size_t interrupted_length = 0;

// Only async-signal-safe calls: the line, then the end, with nothing flushed or written back.
extern "C" void end_interrupted_run(int signal_number) {
  if (interrupted_text != nullptr) {
    std::size_t done = 0;
    while (done < interrupted_length) {
      const ssize_t n = ::write(2, interrupted_text + done, interrupted_length - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::_exit(128 + signal_number);
}

}  // namespace

void prepare_run_process(const char* interrupted_line) {
  interrupted_text = interrupted_line;
  interrupted_length = interrupted_line != nullptr ? std::strlen(interrupted_line) : 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction end {};
  end.sa_handler = end_interrupted_run;
  sigemptyset(&end.sa_mask);
  sigaddset(&end.sa_mask, SIGINT);
  sigaddset(&end.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &end, nullptr);
  ::sigaction(SIGTERM, &end, nullptr);
}

}  // namespace qv
