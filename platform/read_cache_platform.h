// platform/read_cache_platform.h: the read caches of a run, in front of another platform (the POSIX
// one): a read-ahead buffer for forward scans and a cache of file blocks for everything else, both
// write-through. What the engine sees (every count, every byte, every refusal and error) is what
// the platform beneath gives; only the number of its calls differs.
//
//  - Read-ahead: a small read that continues forwards from the previous read of its handle and is
//    not cached fills a read-ahead buffer at its position; a scan of a data file then costs one
//    call beneath per buffer. Two buffers, each kept for one file, the least recently used reused.
//  - Block cache: 512-byte blocks of files in a block store (platform/block_store.h), reused in
//    clock order, each with a mask of the 128-byte sectors that it holds. Other reads of up to
//    16 KiB fill the whole blocks they touch; a write that covers whole sectors puts them into the
//    cache, so a node that leaves the node pool and comes back later is read from memory. Larger
//    reads go straight beneath.
// A write goes beneath at once, and then into whatever copy of the bytes it covers is cached, so a
// read after a write always sees the written bytes; on a failed or short write the cached copies of
// the range are dropped. A cached byte is always a copy of a byte that exists in the file: the
// caches keep only what was read from the file or written to it, and a file never shrinks here
// except through create_truncate, which drops what is cached of it (as create_new does of a file's
// identity). A read that needs a byte not cached (those at and past the end of the file among
// them) goes beneath, so short reads at the end and errors are the file's own.
//
// The caches follow a file by its identity (identify), so several handles on one file share them,
// and they are dropped with the file's last handle. They assume that no other program writes to a
// file while this one holds it open (the engine takes no locks and shares no files). A handle that
// the platform beneath cannot identify (a device, a directory) is passed through; a write through
// one drops everything cached, should it reach a file that is cached after all. Should a file be
// opened that the caches cannot follow (no slot left, a handle beyond the table), caching stops for
// the rest of the run: every read then goes beneath. Bytes at 0x80000000 and past are never
// cached (no seek reaches them).
//
// Memory: the blocks are taken from their region as they are first used, the read-ahead buffers
// when the platform is built. One thread: a platform per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/forwarding_platform.h"

namespace qv {

class ReadCachePlatform final : public ForwardingPlatform {
 public:
  // Sizes of the caches. Zero for either turns that cache off; both off passes every call through.
  struct Sizes {
    std::size_t block_cache_bytes = 11u << 20;  // in whole 512-byte blocks
    std::size_t read_ahead_bytes = 64u << 10;   // each of the two read-ahead buffers
  };

  ReadCachePlatform(Platform& base, const Sizes& sizes);
  ~ReadCachePlatform() override;
  ReadCachePlatform(const ReadCachePlatform&) = delete;
  ReadCachePlatform& operator=(const ReadCachePlatform&) = delete;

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

  // Whether the caches serve reads; false once the platform has met a file it cannot follow.
  // For tests.
  bool caching() const;

 private:
  struct Caches;  // handles, open files and caches; defined in the .cc alone

  int track(int handle, bool truncated);
  void untrack(int handle);

  std::unique_ptr<Caches> caches_;
};

}  // namespace qv
