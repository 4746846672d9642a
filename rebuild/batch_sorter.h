// rebuild/batch_sorter.h: a thread of its own that sorts one batch of a key load while the load
// goes on: the loader reads the records of the next batch and inserts the batch before while the
// sorter sorts the one between. The sort is sort_batch itself, so a batch comes out in the order,
// equal keys included, that the load would give it sorting in turn; the sorter touches nothing
// but the batch area it was given and reads no file, so what the load reads, writes and prints
// stays on the loader's thread, in the same order.
//
// Only for key rules with an order: a key type without one ends the program at its first
// comparison, which must happen on the loader's thread (sort such a batch there).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "files/engine.h"
#include "keys/key_rule.h"
#include "rebuild/batch_area.h"

namespace qv {

class BatchSorter {
 public:
  explicit BatchSorter(Engine& e) : e_(e) {}
  // Waits for the batch being sorted and ends the thread.
  ~BatchSorter();
  BatchSorter(const BatchSorter&) = delete;
  BatchSorter& operator=(const BatchSorter&) = delete;

  // Starts sorting places 0..last_slot of `area` (which the caller leaves alone until wait
  // returns). Sorts it at once, on the caller's thread, when no thread can be had.
  // REQUIRES: no batch is being sorted; rule.order has an order.
  void start(BatchArea area, const KeyRule& rule, std::int16_t last_slot);
  // Returns once the batch started last is sorted (at once when none is).
  void wait();

 private:
  void run();

  Engine& e_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool started_ = false;  // the thread runs
  bool busy_ = false;     // a batch is given and not yet sorted
  bool quit_ = false;
  BatchArea area_{nullptr, 0};
  KeyRule rule_{};
  std::int16_t last_slot_ = 0;
};

}  // namespace qv
