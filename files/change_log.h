// files/change_log.h: whether a run has changed any file since a point, noted where the engine
// changes files. Every write through transfer, creation of a file and removal of one counts, and
// every change of a file's owner, whether it succeeds or not (a write that fails may have changed
// some of its bytes) and whether it reaches the file now or later (a write that a platform holds
// counts when it is made). Nothing else the engine does changes a file: opens, reads, syncs, the
// reservation of space past a file's end and the run lock leave every byte and every name as it
// was. A call that changes a file, should one be added, must note it too.
//
// The rebuild starts the log once the run's marker is on disk (rebuild/driver.cc): a run that
// stops with nothing noted since has changed no file, and removes the marker it created. The
// index builds in engines of their own note in the run's log: one flag for every thread.
#pragma once

#include <atomic>

namespace qv {

class ChangeLog {
 public:
  void start() { changed_.store(false); }
  // Stores only the first time: the index builds' threads note every write, and a store each
  // time would pass the flag's cache line from one processor to another at every write.
  void note() {
    if (!changed_.load(std::memory_order_relaxed)) changed_.store(true, std::memory_order_relaxed);
  }
  bool changed() const { return changed_.load(); }

 private:
  std::atomic<bool> changed_{false};
};

}  // namespace qv
