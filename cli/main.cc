// cli/main.cc: qvault-rebuild's entry point on the real platform: POSIX files, the read caches in
// front of them (platform/read_cache_platform.h), the write-back cache of the index files in
// front of those (platform/write_back_platform.h), and the index builds of each data file on
// workers of their own (rebuild/index_workers.h).
//
// Settings, from the environment: QVAULT_REBUILD_MEMORY, the memory budget of the caches in MiB
// (256 by default, at least 16); QVAULT_REBUILD_WORKERS, how many index builds of one data file
// may run at once (by default the machine's processors; 1: one after another, in the run's own
// engine; never more than a data file has indexes). The budget covers
// every cache: each platform's own read caches (1 MiB of blocks and 2 x 64 KiB of read-ahead), and
// the write-back caches, shared out among the workers that run at once. With workers, the main
// platform builds no index and its write-back cache is kept small.
//
// Every count of workers gives the same files byte for byte and the same console output: a node's
// bytes past its entries are zeros, whichever buffer and engine built it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cli/options.h"
#include "platform/posix_platform.h"
#include "platform/read_cache_platform.h"
#include "platform/write_back_platform.h"
#include "rebuild/entry_point.h"
#include "rebuild/index_workers.h"

namespace {

constexpr std::size_t kReadCacheBytes = std::size_t{1} << 20;
constexpr std::size_t kReadAheadBytes = std::size_t{64} << 10;
constexpr std::size_t kFixedBytes = kReadCacheBytes + 2 * kReadAheadBytes;
constexpr std::size_t kSmallCache = std::size_t{1} << 20;
constexpr unsigned long long kMostWorkers = 64;
constexpr unsigned long long kDefaultBudgetMiB = 256;
constexpr unsigned long long kSmallestBudgetMiB = 16;

qv::ReadCachePlatform::Sizes read_caches() {
  qv::ReadCachePlatform::Sizes sizes;
  sizes.block_cache_bytes = kReadCacheBytes;
  sizes.read_ahead_bytes = kReadAheadBytes;
  return sizes;
}

// A whole-number setting from the environment: unset or empty gives `fallback`; anything but a
// number from `least` to `most` gives a line on standard error and `fallback`. The run's own
// output is never touched.
unsigned long long setting(const char* name, const char* what, unsigned long long fallback,
                           unsigned long long least, unsigned long long most) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || value < least || value > most) {
    std::fprintf(stderr, "qvault-rebuild: %s=%s is not %s; using %llu\n", name, text, what,
                 fallback);
    return fallback;
  }
  return value;
}

// The budget of the caches in bytes: QVAULT_REBUILD_MEMORY in MiB, at least 16.
std::size_t memory_budget() {
  const unsigned long long mib =
      setting("QVAULT_REBUILD_MEMORY", "a number of MiB", kDefaultBudgetMiB, 0, 1ull << 20);
  return static_cast<std::size_t>(mib < kSmallestBudgetMiB ? kSmallestBudgetMiB : mib) << 20;
}

int worker_count() {
  const unsigned processors = std::thread::hardware_concurrency();  // 0 when it cannot tell
  const unsigned long long workers = setting("QVAULT_REBUILD_WORKERS", "a number of workers from 1",
                                             processors > 0 ? processors : 1, 1, ~0ull);
  return static_cast<int>(workers > kMostWorkers ? kMostWorkers : workers);
}

// One worker's files: its own POSIX platform, its read caches and a write-back cache.
class WorkerFiles final : public qv::ForwardingPlatform {
 public:
  WorkerFiles(std::unique_ptr<qv::PosixPlatform> posix, std::unique_ptr<qv::ReadCachePlatform> read,
              std::unique_ptr<qv::WriteBackPlatform> held)
      : ForwardingPlatform(static_cast<qv::Platform&>(*held)),
        posix_(std::move(posix)),
        read_(std::move(read)),
        held_(std::move(held)) {}

 private:
  // Torn down from the front: the write-back cache before the platforms beneath it.
  std::unique_ptr<qv::PosixPlatform> posix_;
  std::unique_ptr<qv::ReadCachePlatform> read_;
  std::unique_ptr<qv::WriteBackPlatform> held_;
};

class Workers final : public qv::IndexWorkerPlatforms {
 public:
  Workers(int count, std::size_t budget) : count_(count), budget_(budget) {}
  int workers() const override { return count_; }
  // A worker's write-back cache holds index files only, whose nodes are all `node_size` bytes:
  // its blocks are of that size where it can (every node then one block, lent in place).
  std::unique_ptr<qv::Platform> make(std::size_t part, std::size_t whole,
                                     std::size_t node_size) override {
    const std::size_t each = whole == 0 || part > whole
                                 ? budget_
                                 : budget_ / whole * part + budget_ % whole * part / whole;
    auto posix = std::make_unique<qv::PosixPlatform>();
    auto read = std::make_unique<qv::ReadCachePlatform>(*posix, read_caches());
    auto held = std::make_unique<qv::WriteBackPlatform>(
        *read, each > kFixedBytes ? each - kFixedBytes : 0, node_size);
    return std::make_unique<WorkerFiles>(std::move(posix), std::move(read), std::move(held));
  }

 private:
  int count_;
  std::size_t budget_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::prepare_run_process(qv::kInterruptedLine);
  const std::size_t budget = memory_budget();
  const int workers = worker_count();
  static qv::PosixPlatform posix;
  static qv::ReadCachePlatform read(posix, read_caches());
  if (workers <= 1) {
    static qv::WriteBackPlatform platform(read, budget > kFixedBytes ? budget - kFixedBytes : 0);
    return qv::run_with_options(platform, argc, argv, nullptr);
  }
  static qv::WriteBackPlatform platform(read, kSmallCache);
  static Workers builders(
      workers, budget > kFixedBytes + kSmallCache ? budget - kFixedBytes - kSmallCache : 0);
  return qv::run_with_options(platform, argc, argv, &builders);
}
