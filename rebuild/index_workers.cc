// rebuild/index_workers.cc: index builds in engines of their own, at the same time where that is
// safe (see the header).
#include "rebuild/index_workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/file_open.h"
#include "platform/forwarding_platform.h"
#include "rebuild/index_job.h"

namespace qv {
namespace {

// A build ended the program (fatal_error and the KMIN_ERR stop end through Platform::exit).
struct BuildStop {
  int status;
};

// The console of the builds of a group: the build whose turn it is prints straight through, the
// others keep their text until theirs comes.
class BuildConsole {
 public:
  BuildConsole(Platform& out, std::size_t builds) : out_(out), held_(builds) {}

  void write(std::size_t build, const char* text, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (build == turn_) {
      out_.console_write(text, length);
    } else {
      held_[build].append(text, length);
    }
  }

  // Gives the turn to `build`, printing what it has held so far.
  void turn_to(std::size_t build) {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_ = build;
    std::string& text = held_[build];
    if (!text.empty()) out_.console_write(text.data(), text.size());
    std::string().swap(text);
  }

 private:
  Platform& out_;
  std::mutex mutex_;
  std::vector<std::string> held_;
  std::size_t turn_ = 0;
};

// A build's platform: files and heap of its worker, its console text through the group's
// console, and an exit that ends the build instead of the program.
class BuildPlatform final : public ForwardingPlatform {
 public:
  BuildPlatform(Platform& files, BuildConsole& console, std::size_t build)
      : ForwardingPlatform(files), console_(console), build_(build) {}
  void console_write(const char* text, std::size_t length) override {
    console_.write(build_, text, length);
  }
  [[noreturn]] void exit(int status) override { throw BuildStop{status}; }

 private:
  BuildConsole& console_;
  std::size_t build_;
};

// What a build hands back to the run, as one value: how it ended and what it left.
struct BuildOutcome {
  enum class Ended {
    kNotRun,    // no engine could be had for it: the main thread builds it, as it would alone
    kReturned,  // run_index_job returned: rebuild_error says whether it failed
    kStopped,   // it ended the program (exit_status)
    kNoMemory,  // the C++ heap or the threads failed it midway (std::exception)
    kThrew,     // anything else it threw (a test's crash point), thrown again on the main thread
  };
  bool done = false;
  Ended ended = Ended::kNotRun;
  int exit_status = 0;
  Status rebuild_error = 0;
  std::int16_t rebuild_error_file = 0;
  FailureNote failure;                   // what explains rebuild_error (files/failure_note.h)
  std::vector<FileControlBlock> blocks;  // the index file's host and members, as left
  // The build's context as left, its buffers released: the run takes it whole (its own buffers
  // and marker aside), so that a field a later step reads cannot be left behind.
  RebuildContext context;
  std::exception_ptr error;  // kThrew
};

// The files of a job: its host and members, within the file table.
std::int16_t job_blocks(const Engine& e, const IndexJob& job) {
  const std::int32_t n = job.index.key_number;
  const std::int32_t last = std::min<std::int32_t>(
      n + std::max<std::int16_t>(0, job.index.member_count), e.file_count - 1);
  return n < 0 || n >= e.file_count ? std::int16_t{0} : static_cast<std::int16_t>(last - n + 1);
}

// What a build's engine and context start from: the run's as they stood when the group began.
// Taken before the builds start, so that the main thread may go on changing its own.
struct BuildStart {
  std::int16_t buffer_count;
  std::int16_t file_count;
  std::int16_t node_sectors;
  ChangeLog* changes;
  int failed_exit_status;  // the run's (files/engine.h)
  RebuildContext context;  // the key definitions and the translation table included
  RunEvents* events;
  bool quiet;
};

// A build's engine of its own over its worker's files: the run's settings, its own node pool,
// work area and record buffer, and a context copied from the run's. Everything it holds is given
// back by release, once, on every path.
class BuildEngine {
 public:
  BuildEngine(const BuildStart& from, Platform& files, BuildConsole& console, std::size_t j)
      : os(files, console, j), e(os), pool(e), r(from.context) {
    e.changes = from.changes;  // the run's log: a build's changes are the run's
    e.events = from.events;    // and so are its events and its console's quietness
    e.quiet = from.quiet;
    e.failed_exit_status = from.failed_exit_status;
    r.work_area = nullptr;
    r.record_buffer = nullptr;
  }
  ~BuildEngine() { release(); }
  BuildEngine(const BuildEngine&) = delete;
  BuildEngine& operator=(const BuildEngine&) = delete;

  // The engine and its pool started, the buffers taken; false when any could not be had.
  bool start(const BuildStart& from) {
    if (start_engine_and_pool(pool, from.buffer_count, from.file_count, from.node_sectors) != kOk) {
      return false;
    }
    r.work_area =
        static_cast<std::uint8_t*>(zeroed_alloc(e, 1, static_cast<std::uint16_t>(kWorkAreaSize)));
    r.work_area_size = kWorkAreaSize;
    const std::uint16_t record_bytes = from.context.record_buffer_size;
    if (record_bytes > 0) {
      r.record_buffer = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, record_bytes));
    }
    return r.work_area != nullptr && (record_bytes == 0 || r.record_buffer != nullptr);
  }

  void release() {
    if (released_) return;
    released_ = true;
    release_block(e, r.work_area);
    release_block(e, r.record_buffer);
    stop_node_pool(pool);
    stop_engine(e);
  }

  // What a stopped or failed build left open reaches its files as the end of the program would
  // write it, and so does what the worker's platform holds of files without an open handle (one
  // closed to be opened again, when the build stopped in between).
  void write_out_as_the_end_would() {
    for (std::int16_t i = 0; i < e.file_count; ++i) {
      const FileControlBlock& b = e.file_blocks[i];
      if (b.status != kFileClosed && b.header.member_number() == 0 && b.handle >= 0) {
        (void)os.flush(b.handle);
      }
    }
    os.write_out();
  }

  BuildPlatform os;
  Engine e;
  NodePool pool;
  RebuildContext r;

 private:
  bool released_ = false;
};

// Runs the job in `build`'s engine: how it ended, into `out`.
void run_in_engine(BuildEngine& build, const DataFileLine& data, const IndexGroup& group,
                   std::size_t j, BuildOutcome& out) {
  out.ended = BuildOutcome::Ended::kReturned;
  try {
    (void)run_index_job(build.pool, build.r, data, group.jobs[j], j + 1, group.jobs.size());
  } catch (const BuildStop& stop) {
    out.ended = BuildOutcome::Ended::kStopped;
    out.exit_status = stop.status;
  } catch (const std::exception&) {
    // A block of the C++ heap (the held console text, a cache's table) could not be had. The
    // build's files are left as a stopped build leaves them.
    out.ended = BuildOutcome::Ended::kNoMemory;
  } catch (...) {
    out.ended = BuildOutcome::Ended::kThrew;
    out.error = std::current_exception();
  }
}

// Builds job j of the group in an engine of its own on `files`.
void build(const BuildStart& from, const DataFileLine& data, const IndexGroup& group, std::size_t j,
           Platform& files, BuildConsole& console, BuildOutcome& out) {
  BuildEngine build(from, files, console, j);
  if (!build.start(from)) return;
  Engine& e = build.e;
  // The names the builds before it record when they examine their files.
  for (std::size_t i = 0; i < j; ++i) {
    record_used_name(build.r, group.jobs[i].index.index_file_name);
  }
  const std::int16_t n = group.jobs[j].index.key_number;
  const std::int16_t blocks = job_blocks(e, group.jobs[j]);
  // The room for the blocks it hands back, taken before anything is changed: without it the
  // job is the main thread's (kNotRun).
  try {
    out.blocks.reserve(static_cast<std::size_t>(blocks));
  } catch (const std::exception&) {
    return;
  }
  run_in_engine(build, data, group, j, out);
  if (out.ended == BuildOutcome::Ended::kThrew) return;
  out.rebuild_error = e.errors.rebuild_error;
  out.rebuild_error_file = e.errors.rebuild_error_file;
  out.failure = e.failure;
  build.write_out_as_the_end_would();
  if (blocks > 0) out.blocks.assign(e.file_blocks + n, e.file_blocks + n + blocks);
  build.release();
  out.context = build.r;
  out.context.work_area = nullptr;
  out.context.record_buffer = nullptr;
}

// The last part of a path: two names can stand for one file only if these are equal (links
// aside).
std::string_view base_name(const char* name) {
  const std::string_view s(name, strnlen(name, kFileNameSize));
  const std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Whether the group's builds may run at once: every one re-creates its file (the data file was
// rescanned, so none is kept), and no two of the files it may touch can be one file.
bool may_run_at_once(const RebuildContext& r, const DataFileLine& data, const IndexGroup& group) {
  if (group.jobs.size() < 2 || (r.data_file_rebuilt == 0 && r.data_file_compacted == 0)) {
    return false;
  }
  std::vector<std::string_view> names = {base_name(data.data_file_name),
                                         base_name(r.parameter_file_name)};
  for (std::int16_t i = 0; i < r.used_name_count && i < kMaxFileNumbers; ++i) {
    names.push_back(base_name(r.used_names[i]));
  }
  for (const IndexJob& job : group.jobs) {
    const std::string_view name = base_name(job.index.index_file_name);
    if (std::find(names.begin(), names.end(), name) != names.end()) return false;
    names.push_back(name);
  }
  return true;
}

// What the index file of a job will hold per record, roughly: the bytes of a leaf entry of each
// of its trees (the key, and a record pointer where duplicates are not allowed: with them the
// position is the key's last 4 bytes). Its share of the memory budget follows it.
std::size_t leaf_entry_bytes(const IndexJob& job) {
  auto entry = [](std::int16_t key_length, std::int16_t duplicate_flag) {
    return static_cast<std::size_t>(std::max<std::int16_t>(key_length, 1)) +
           ((duplicate_flag & 0xFF) == 1 ? 0u : 4u);
  };
  std::size_t bytes = entry(job.index.key_length, job.index.duplicate_flag);
  for (std::int16_t m = 0; m < job.member_lines && m < kMaxFileNumbers; ++m) {
    bytes += entry(job.members[m].key_length, job.members[m].duplicate_flag);
  }
  return bytes;
}

// The builder threads of a group. They take the group's jobs in order, build each with `build`
// and hand back its outcome; however the group ends (a failure, a fatal stop, an exception), no
// job is taken after it and every thread is joined: finish(), which the destructor calls.
class Builders {
 public:
  explicit Builders(std::size_t jobs) : outcomes_(jobs) {}
  ~Builders() { finish(); }
  Builders(const Builders&) = delete;
  Builders& operator=(const Builders&) = delete;

  // Starts one more thread; false when it could not be started (the jobs are then left to the
  // threads already started).
  bool start(IndexWorkerPlatforms& workers,
             std::function<void(std::size_t job, BuildOutcome& outcome)> build) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(workers.start_thread([this, build] { take_jobs(build); }));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::size_t started() const { return threads_.size(); }

  // The outcome of job j, once it is built.
  // REQUIRES: at least one thread was started.
  BuildOutcome& wait_for(std::size_t j) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return outcomes_[j].done; });
    return outcomes_[j];
  }

  // No job is taken after the ones being built; returns once every thread has ended.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void take_jobs(const std::function<void(std::size_t, BuildOutcome&)>& build) {
    for (;;) {
      std::size_t j;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || next_ >= outcomes_.size()) return;
        j = next_++;
      }
      BuildOutcome outcome;
      try {
        build(j, outcome);
      } catch (const std::exception&) {
        outcome.ended = BuildOutcome::Ended::kNoMemory;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome.done = true;
        outcomes_[j] = std::move(outcome);
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<BuildOutcome> outcomes_;  // under mutex_ until done
  std::size_t next_ = 0;                // the next job to take
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The run takes what a build left: the blocks of its files and its context, as the build in the
// run's own engine leaves them; the run's own buffers and marker stay the run's.
void take_build_state(Engine& e, RebuildContext& r, const IndexJob& job, BuildOutcome& b) {
  if (!b.blocks.empty())
    std::copy(b.blocks.begin(), b.blocks.end(), e.file_blocks + job.index.key_number);
  RebuildContext left = b.context;
  left.record_buffer = r.record_buffer;
  left.record_buffer_size = r.record_buffer_size;
  left.work_area = r.work_area;
  left.work_area_size = r.work_area_size;
  left.marker = r.marker;
  r = left;
  e.errors.rebuild_error = b.rebuild_error;
  e.errors.rebuild_error_file = b.rebuild_error_file;
  e.failure = b.failure;
}

// The builds of the group one after another in the run's own engine.
Status run_in_turn(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                   const IndexGroup& group) {
  for (std::size_t j = 0; j < group.jobs.size(); ++j) {
    if (Status rc = run_index_job(pool, r, data, group.jobs[j], j + 1, group.jobs.size());
        rc != kOk) {
      return rc;
    }
  }
  return kOk;
}

// The workers' platforms of a group: one per build when each has a worker of its own, each
// sharing the budget by the size of its index (the largest build is the run's length); else one
// per thread in equal parts. Fewer, or none, when no more can be had.
std::vector<std::unique_ptr<Platform>> make_platforms(IndexWorkerPlatforms& workers,
                                                      const IndexGroup& group, int threads,
                                                      std::size_t node_size, bool& by_job) {
  const std::size_t count = group.jobs.size();
  const auto wanted = static_cast<std::size_t>(threads);
  const bool one_each = threads > 1 && wanted == count;
  std::vector<std::size_t> parts(wanted, 1);
  std::size_t whole = wanted;
  if (one_each) {
    whole = 0;
    for (std::size_t j = 0; j < count; ++j) whole += parts[j] = leaf_entry_bytes(group.jobs[j]);
  }
  std::vector<std::unique_ptr<Platform>> platforms;
  platforms.reserve(wanted);
  for (std::size_t w = 0; w < wanted; ++w) {
    std::unique_ptr<Platform> p = workers.make(parts[w], whole, node_size);
    if (p == nullptr) break;
    platforms.push_back(std::move(p));
  }
  // Build j on worker j when each has its own share; else each thread on its own worker.
  by_job = one_each && platforms.size() == count;
  return platforms;
}

}  // namespace

Status run_index_jobs(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                      const IndexGroup& group, IndexWorkerPlatforms* workers) {
  Engine& e = pool.e;
  const std::size_t count = group.jobs.size();
  if (count == 0) return kOk;
  int threads = workers == nullptr ? 0 : std::max(0, workers->workers());
  if (threads > 1 && !may_run_at_once(r, data, group)) threads = 1;
  threads = std::min<int>(threads, static_cast<int>(count));
  if (threads == 0) return run_in_turn(pool, r, data, group);

  // Whatever of the C++ heap the builders need is taken before the first build starts; when it
  // cannot be had, or no thread can be started, the builds run in turn in the run's engine, as
  // without workers.
  bool by_job = false;
  std::vector<std::unique_ptr<Platform>> platforms;
  std::unique_ptr<BuildConsole> console;
  std::unique_ptr<BuildStart> from;
  // Last, so that it is destroyed first: its threads are joined before what they use goes.
  std::unique_ptr<Builders> builders;
  try {
    platforms = make_platforms(*workers, group, threads, pool_node_size(e), by_job);
    console = std::make_unique<BuildConsole>(e.os, count);
    from = std::make_unique<BuildStart>(BuildStart{pool.buffer_count, e.file_count, e.node_sectors,
                                                   e.changes, e.failed_exit_status, r, e.events,
                                                   e.quiet});
    builders = std::make_unique<Builders>(count);
  } catch (const std::exception&) {
    return run_in_turn(pool, r, data, group);
  }
  if (platforms.empty()) return run_in_turn(pool, r, data, group);
  if (platforms.size() > 1) {
    // The first load of the data file stores its open mode in the header. Done here, once,
    // before the builds start, so that they do not all store it at the same time. (Every build
    // of the group loads: the data file was rescanned.)
    if (open_file(e, data.data_file_number, data.data_file_name, kModePermanent) == kOk) {
      (void)close_file(e, data.data_file_number);
    }
  }
  for (std::unique_ptr<Platform>& p : platforms) {
    Platform* mine = p.get();
    const bool started = builders->start(*workers, [&, mine](std::size_t j, BuildOutcome& out) {
      Platform& files = by_job ? *platforms[j] : *mine;
      build(*from, data, group, j, files, *console, out);
    });
    if (!started) break;
  }
  if (builders->started() == 0) return run_in_turn(pool, r, data, group);

  for (std::size_t j = 0; j < count; ++j) {
    console->turn_to(j);
    BuildOutcome& b = builders->wait_for(j);
    const IndexJob& job = group.jobs[j];
    switch (b.ended) {
      case BuildOutcome::Ended::kNotRun:
        // No engine could be had beside the run's: this build runs in it, printing straight
        // through, as its turn has come.
        if (Status rc = run_index_job(pool, r, data, job, j + 1, count); rc != kOk) return rc;
        continue;
      case BuildOutcome::Ended::kThrew:
        builders->finish();
        std::rethrow_exception(b.error);
      case BuildOutcome::Ended::kNoMemory:
        // Midway through its build: it cannot be run again, so the run stops here with the code
        // of memory that cannot be had, the index file's number with it, and the marker stays.
        return set_rebuild_error(e, NO_ENGINE_MEMORY_ERR, job.index.key_number);
      case BuildOutcome::Ended::kReturned:
        if (b.rebuild_error != kOk) {
          e.errors.rebuild_error = b.rebuild_error;
          e.errors.rebuild_error_file = b.rebuild_error_file;
          e.failure = b.failure;
          return b.rebuild_error;
        }
        take_build_state(e, r, job, b);
        continue;
      case BuildOutcome::Ended::kStopped:
        builders->finish();
        e.os.exit(b.exit_status);
    }
  }
  return kOk;
}

}  // namespace qv
