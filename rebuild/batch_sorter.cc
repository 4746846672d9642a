// rebuild/batch_sorter.cc: the sorting thread of a key load (see the header).
#include "rebuild/batch_sorter.h"

#include <system_error>

#include "rebuild/batch_insert.h"

namespace qv {

BatchSorter::~BatchSorter() {
  if (!started_) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BatchSorter::start(BatchArea area, const KeyRule& rule, std::int16_t last_slot) {
  if (!started_) {
    try {
      thread_ = std::thread([this] { run(); });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread: the batch is sorted here, as a load without a sorter sorts it.
      sort_batch(e_, area, rule, 0, last_slot);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    area_ = area;
    rule_ = rule;
    last_slot_ = last_slot;
    busy_ = true;
  }
  changed_.notify_all();
}

void BatchSorter::wait() {
  if (!started_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void BatchSorter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || quit_; });
    if (busy_) {
      BatchArea area = area_;
      const KeyRule rule = rule_;
      const std::int16_t last = last_slot_;
      lock.unlock();
      // Only comparisons of keys with an order: sort_batch calls on the engine only for a key
      // type without one, which never comes here.
      sort_batch(e_, area, rule, 0, last);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      continue;
    }
    return;  // quit_, and nothing left to sort
  }
}

}  // namespace qv
