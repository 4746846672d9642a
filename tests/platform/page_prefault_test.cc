// The region's pages ahead of the use are made present off the user's thread, and only those: the
// pages past kAhead of the use stay absent, and nothing of the region's contents changes.
#include "platform/page_prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace qv {
namespace {

constexpr std::size_t kRegion = 16 * PagePrefault::kStep;

// Whether every page of [at, at + length) is present.
bool present(std::uint8_t* at, std::size_t length) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> map((length + page - 1) / page);
  if (::mincore(at, length, map.data()) != 0) return false;
  for (unsigned char m : map) {
    if ((m & 1) == 0) return false;
  }
  return true;
}

// Whether this kernel populates pages on request at all (Linux 5.14 and later).
bool kernel_populates() {
#if defined(__linux__)
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool ok = ::madvise(probe, page, 23 /* MADV_POPULATE_WRITE */) == 0;
  ::munmap(probe, page);
  return ok;
#else
  return false;
#endif
}

bool becomes_present(std::uint8_t* at, std::size_t length) {
  for (int i = 0; i < 500; ++i) {
    if (present(at, length)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(PagePrefault, MakesThePagesAheadOfTheUsePresentAndChangesNothing) {
  if (!kernel_populates()) GTEST_SKIP() << "the kernel does not populate pages on request";
  auto* region = static_cast<std::uint8_t*>(
      ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
#ifdef MADV_NOHUGEPAGE
  (void)::madvise(region, kRegion, MADV_NOHUGEPAGE);  // page by page, so that the bounds show
#endif
  {
    PagePrefault prefault(region, kRegion);
    // The user has written the first bytes already.
    std::memset(region, 0x5A, 1000);
    prefault.used_up_to(1000);
    const std::size_t asked = 2 * PagePrefault::kAhead;
    ASSERT_TRUE(becomes_present(region, asked));
    EXPECT_FALSE(present(region + asked + PagePrefault::kStep, PagePrefault::kStep));
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(region[i], 0x5A);
    for (std::size_t i = 1000; i < asked; i += 4096) ASSERT_EQ(region[i], 0);
    // Further use moves the pages ahead with it, up to the region's end and no further.
    prefault.used_up_to(kRegion - 100);
    EXPECT_TRUE(becomes_present(region, kRegion));
  }
  ::munmap(region, kRegion);
}

}  // namespace
}  // namespace qv
