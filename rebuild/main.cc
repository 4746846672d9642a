// rebuild/main.cc: qvault-rebuild's entry point on the real platform: POSIX files, with the
// write-back cache of the index files in front (files/write_back_platform.h). The memory budget
// (QVAULT_REBUILD_MEMORY, in MiB) covers both: the POSIX platform's own read caches, which serve
// the data files, take a fixed 1 MiB and 2 x 64 KiB; the write-back cache the rest.
#include "files/posix_platform.h"
#include "files/write_back_platform.h"
#include "rebuild/entry_point.h"

int main(int argc, char** argv) {
  const std::size_t budget = qv::rebuild_memory_budget();
  qv::PosixPlatform::CacheSizes sizes;
  sizes.block_cache_bytes = std::size_t{1} << 20;
  sizes.read_ahead_bytes = std::size_t{64} << 10;
  const std::size_t fixed = sizes.block_cache_bytes + 2 * sizes.read_ahead_bytes;
  static qv::PosixPlatform posix(sizes);
  static qv::WriteBackPlatform platform(posix, budget > fixed ? budget - fixed : 0);
  return qv::rebuild_main(platform, argc, argv);
}
