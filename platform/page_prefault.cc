// platform/page_prefault.cc: faulting in a region's pages ahead of use (see the header).
#include "platform/page_prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>

namespace qv {
namespace {

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

// Makes [at, at + length) present and writable without writing it; false when the system does
// not (then the pages are faulted in by their first use).
bool populate(std::uint8_t* at, std::size_t length) {
#ifdef __linux__
  return ::madvise(at, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)at;
  (void)length;
  return false;
#endif
}

}  // namespace

PagePrefault::~PagePrefault() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PagePrefault::ask(std::size_t used) {
  asked_ = std::min(size_, (used + 2 * kAhead) / kStep * kStep);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      off_ = true;  // the pages are faulted in by their first use
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = asked_;
  }
  changed_.notify_all();
}

void PagePrefault::run() {
  std::size_t done = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || wanted_ > done; });
    if (quit_) return;
    const std::size_t wanted = wanted_;
    lock.unlock();
    for (; done < wanted; done += kStep) {
      if (!populate(base_ + done, std::min(kStep, size_ - done))) {
        // Refused (an old kernel, no memory): the rest is faulted in by its use.
        lock.lock();
        changed_.wait(lock, [&] { return quit_; });
        return;
      }
    }
    lock.lock();
  }
}

}  // namespace qv
