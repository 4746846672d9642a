// rebuild/change_watch.h: whether a run has changed any file, as its platforms see it. Every
// write, creation (create_truncate, create_new), removal and change of owner of a file counts,
// whether it succeeds or not (a write that fails may have changed some of its bytes) and whether
// it reaches the file now or later (a write that the write-back cache holds counts when it is
// made). Nothing else changes a file: opens, reads, syncs, the reservation of space past a file's
// end and the run lock leave every byte and every name as it was. A platform call that changes a
// file, should one be added, must count here too.
//
// The driver starts the log once the run's marker is on disk (rebuild/driver.cc): a run that
// stops with nothing counted since has changed no file, and removes the marker it created.
// The index builds run on platforms of their own (rebuild/index_workers.h); WatchedWorkers puts
// the watch in front of each, so that their writes count in the same log.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/forwarding_platform.h"
#include "rebuild/index_workers.h"

namespace qv {

// Written by the index builds' threads too: one flag, set and never cleared but by start().
class ChangeLog {
 public:
  void start() { changed_.store(false); }
  void note() { changed_.store(true, std::memory_order_relaxed); }
  bool changed() const { return changed_.load(); }

 private:
  std::atomic<bool> changed_{false};
};

class ChangeWatch : public ForwardingPlatform {
 public:
  ChangeWatch(Platform& base, ChangeLog& log) : ForwardingPlatform(base), log_(log) {}

  long write(int handle, const void* buffer, std::size_t count) override {
    log_.note();
    return ForwardingPlatform::write(handle, buffer, count);
  }
  int create_truncate(const char* name) override {
    log_.note();
    return ForwardingPlatform::create_truncate(name);
  }
  int create_new(const char* name) override {
    log_.note();
    return ForwardingPlatform::create_new(name);
  }
  // Gives a file an owner and permission bits: a change of the file, though not of its bytes.
  bool set_owner(int handle, const FileOwner& owner) override {
    log_.note();
    return ForwardingPlatform::set_owner(handle, owner);
  }
  bool remove(const char* name) override {
    log_.note();
    return ForwardingPlatform::remove(name);
  }

 private:
  ChangeLog& log_;
};

// The run's worker platforms, each behind a ChangeWatch on `log`.
class WatchedWorkers final : public IndexWorkerPlatforms {
 public:
  WatchedWorkers(IndexWorkerPlatforms& workers, ChangeLog& log) : workers_(workers), log_(log) {}
  int workers() const override { return workers_.workers(); }
  std::unique_ptr<Platform> make(std::size_t part, std::size_t whole) override;

 private:
  IndexWorkerPlatforms& workers_;
  ChangeLog& log_;
};

}  // namespace qv
