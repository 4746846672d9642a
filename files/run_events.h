// files/run_events.h: what a run tells a watcher beside its console: which file it examines,
// rescans and builds, what it found, and how it ended. The engine and the rebuild call these
// hooks through Engine::events when one is set (the program's --report and the progress line's
// pass, cli/run_report.h); nothing they print or write depends on them. The index builds of one
// data file may run on threads of their own, each calling the hooks of its own index: a watcher
// takes its own lock.
#pragma once

#include <cstdint>

namespace qv {

class RunEvents {
 public:
  // What became of an index file: examined and found sound (kept); re-created and loaded without
  // being examined, because its data file was rescanned or compacted; examined, found missing or
  // unsound, and re-created and loaded (rebuilt).
  enum class IndexAction { kKept, kRecreated, kRebuilt };

  virtual ~RunEvents() = default;
  // A data file's examination begins.
  virtual void data_file_begin(const char* /*name*/) {}
  // Its records are rescanned (after data_file_begin).
  virtual void data_file_rescan(const char* /*name*/) {}
  // Its examination ended well. `active` and `deleted` are -1 where the run does not know them.
  virtual void data_file_done(const char* /*name*/, bool /*rescanned*/, long /*active*/,
                              long /*deleted*/) {}
  // The build of index line `ordinal` (from 1) of `count` index lines of its data file begins.
  virtual void index_begin(const char* /*name*/, int /*ordinal*/, int /*count*/) {}
  // Its index file ended well; `entries` of the host index.
  virtual void index_done(const char* /*name*/, IndexAction /*action*/, long /*entries*/) {}
  // The rebuild of member `member` (from 1) of the index file ended well.
  virtual void member_done(const char* /*name*/, int /*member*/, long /*entries*/) {}
  // A key refused as a duplicate: index file `name`, member (0 for the host index), the key as
  // the console shows it, and the position of the record it was built from.
  virtual void duplicate_rejected(const char* /*name*/, int /*member*/, const std::uint8_t* /*key*/,
                                  int /*length*/, std::uint32_t /*position*/) {}
  // The run stops with fatal error `number`, just before the program ends.
  virtual void fatal_stop(int /*number*/) {}
  // The verdict: rebuild_error and rebuild_error_file (0 and 0: ".").
  virtual void run_end(int /*code*/, int /*file*/) {}
};

}  // namespace qv
