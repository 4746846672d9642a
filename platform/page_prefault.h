// platform/page_prefault.h: the pages of a memory region faulted in ahead of their first use, on a
// thread of its own. The write-back cache takes its blocks from one large region in order; the
// first touch of each page costs the kernel's clearing of it, on the thread that touches it. With
// this, the pages a few MiB ahead of the blocks in use are made present beforehand, beside the
// work: the contents are left as they are (never written), so the thread and the region's user
// need no lock between them, and nothing is faulted in past what is about to be used, so the
// resident size follows the use as before (at most 2 x kAhead more).
//
// Linux only (MADV_POPULATE_WRITE); elsewhere, or when the kernel refuses it, nothing is done and
// the pages are faulted in on first use as without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qv {

class PagePrefault {
 public:
  static constexpr std::size_t kStep = std::size_t{2} << 20;  // one huge page
  static constexpr std::size_t kAhead = 2 * kStep;

  PagePrefault(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}
  // Waits for the pages being faulted in and ends the thread.
  ~PagePrefault();
  PagePrefault(const PagePrefault&) = delete;
  PagePrefault& operator=(const PagePrefault&) = delete;

  // The region is in use up to `used` bytes from its start: the pages up to kAhead past it are
  // faulted in soon. Cheap when they are asked for already.
  void used_up_to(std::size_t used) {
    if (used + kAhead <= asked_ || asked_ >= size_ || off_) return;
    ask(used);
  }

 private:
  void ask(std::size_t used);
  void run();

  std::uint8_t* const base_;
  const std::size_t size_;
  std::size_t asked_ = 0;  // the user's thread only
  bool off_ = false;       // no thread could be had
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t wanted_ = 0;  // under mutex_
  bool quit_ = false;       // under mutex_
  std::thread thread_;
};

}  // namespace qv
