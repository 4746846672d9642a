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
#include "files/forwarding_platform.h"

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

struct BuildResult {
  bool done = false;
  bool ran = false;  // false: no engine could be had for it, the main thread builds it
  bool stopped = false;
  int exit_status = 0;
  Status rebuild_error = 0;
  std::int16_t rebuild_error_file = 0;
  std::vector<FileControlBlock> blocks;  // the index file's host and members, as left
  RebuildContext context;                // the build's context as left (its buffers released)
  std::exception_ptr error;              // anything else the build threw (a test's crash point)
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
  RebuildContext context;  // the key definitions and the translation table included
};

// Builds job j of the group in an engine of its own on `files`.
void build(const BuildStart& from, const DataFileLine& data, const IndexGroup& group, std::size_t j,
           Platform& files, BuildConsole& console, BuildResult& out) {
  BuildPlatform os(files, console, j);
  Engine e(os);
  NodePool pool(e);
  const RebuildContext& start = from.context;
  RebuildContext r = start;
  r.work_area = nullptr;
  r.record_buffer = nullptr;
  auto release_all = [&] {
    release_block(e, r.work_area);
    release_block(e, r.record_buffer);
    stop_node_pool(pool);
    stop_engine(e);
  };
  if (start_engine_and_pool(pool, from.buffer_count, from.file_count, from.node_sectors) != kOk) {
    release_all();
    return;
  }
  r.work_area =
      static_cast<std::uint8_t*>(zeroed_alloc(e, 1, static_cast<std::uint16_t>(kWorkAreaSize)));
  r.work_area_size = kWorkAreaSize;
  if (start.record_buffer_size > 0) {
    r.record_buffer = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, start.record_buffer_size));
  }
  if (r.work_area == nullptr || (start.record_buffer_size > 0 && r.record_buffer == nullptr)) {
    release_all();
    return;
  }
  // The names the builds before it record when they examine their files.
  for (std::size_t i = 0; i < j; ++i) record_used_name(r, group.jobs[i].index.index_file_name);

  out.ran = true;
  try {
    (void)run_index_job(pool, r, data, group.jobs[j]);
  } catch (const BuildStop& stop) {
    out.stopped = true;
    out.exit_status = stop.status;
  } catch (...) {
    out.error = std::current_exception();
    release_all();
    return;
  }
  out.rebuild_error = e.errors.rebuild_error;
  out.rebuild_error_file = e.errors.rebuild_error_file;
  // What a stopped or failed build left open reaches its files as the end of the program would
  // write it.
  for (std::int16_t i = 0; i < e.file_count; ++i) {
    const FileControlBlock& b = e.file_blocks[i];
    if (b.status != kFileClosed && b.header.member_number() == 0 && b.handle >= 0)
      (void)os.flush(b.handle);
  }
  // And what the worker's platform holds of files without an open handle (one closed to be
  // opened again, when the build stopped in between), as the end of the program writes it.
  os.write_out();
  const std::int16_t n = group.jobs[j].index.key_number;
  const std::int16_t blocks = job_blocks(e, group.jobs[j]);
  if (blocks > 0) out.blocks.assign(e.file_blocks + n, e.file_blocks + n + blocks);
  release_all();
  out.context = r;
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

}  // namespace

Status run_index_jobs(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                      const IndexGroup& group, IndexWorkerPlatforms* workers) {
  Engine& e = pool.e;
  const std::size_t count = group.jobs.size();
  if (count == 0) return kOk;
  const bool at_once = may_run_at_once(r, data, group);
  int threads = workers == nullptr ? 0 : std::max(0, workers->workers());
  if (threads > 1 && !at_once) threads = 1;
  threads = std::min<int>(threads, static_cast<int>(count));
  // When every build has a worker of its own, the workers share the budget by the sizes their
  // indexes will have (the largest build is the run's length); otherwise in equal parts.
  const auto workers_wanted = static_cast<std::size_t>(threads);
  const bool one_each = threads > 1 && workers_wanted == count;
  std::vector<std::size_t> parts(workers_wanted, 1);
  std::size_t whole = workers_wanted;
  if (one_each) {
    whole = 0;
    for (std::size_t j = 0; j < count; ++j) whole += parts[j] = leaf_entry_bytes(group.jobs[j]);
  }
  std::vector<std::unique_ptr<Platform>> platforms;
  for (std::size_t w = 0; w < workers_wanted; ++w) {
    std::unique_ptr<Platform> p = workers->make(parts[w], whole);
    if (p == nullptr) break;
    platforms.push_back(std::move(p));
  }
  // Build j on worker j when each has its own share; else each thread on its own worker.
  const bool by_job = one_each && platforms.size() == count;
  if (platforms.empty()) {
    for (const IndexJob& job : group.jobs) {
      if (Status rc = run_index_job(pool, r, data, job); rc != kOk) return rc;
    }
    return kOk;
  }
  if (platforms.size() > 1) {
    // The first load of the data file stores its open mode in the header. Done here, once,
    // before the builds start, so that they do not all store it at the same time. (Every build
    // of the group loads: the data file was rescanned.)
    if (open_file(e, data.data_file_number, data.data_file_name, kModePermanent) == kOk) {
      (void)close_file(e, data.data_file_number);
    }
  }

  const BuildStart from{pool.buffer_count, e.file_count, e.node_sectors, r};
  BuildConsole console(e.os, count);
  std::vector<BuildResult> results(count);
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t next = 0;
  bool stop = false;
  std::vector<std::thread> builders;
  for (std::unique_ptr<Platform>& p : platforms) {
    Platform* mine = p.get();
    builders.emplace_back([&, mine] {
      for (;;) {
        std::size_t j;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (stop || next >= count) return;
          j = next++;
        }
        BuildResult result;
        Platform& files = by_job ? *platforms[j] : *mine;
        build(from, data, group, j, files, console, result);
        {
          std::lock_guard<std::mutex> lock(mutex);
          result.done = true;
          results[j] = std::move(result);
        }
        finished.notify_all();
      }
    });
  }
  auto join_all = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    for (std::thread& t : builders) t.join();
  };

  Status outcome = kOk;
  for (std::size_t j = 0; j < count; ++j) {
    console.turn_to(j);
    {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return results[j].done; });
    }
    BuildResult& b = results[j];
    if (b.error != nullptr) {
      join_all();
      std::rethrow_exception(b.error);
    }
    if (!b.ran) {
      // No engine could be had beside the run's: this build runs in it, printing straight
      // through, as its turn has come.
      if (Status rc = run_index_job(pool, r, data, group.jobs[j]); rc != kOk) {
        outcome = rc;
        break;
      }
      continue;
    }
    if (b.stopped) {
      join_all();
      e.os.exit(b.exit_status);
    }
    if (b.rebuild_error != kOk) {
      e.errors.rebuild_error = b.rebuild_error;
      e.errors.rebuild_error_file = b.rebuild_error_file;
      outcome = b.rebuild_error;
      break;
    }
    if (!b.blocks.empty()) {
      std::copy(b.blocks.begin(), b.blocks.end(), e.file_blocks + group.jobs[j].index.key_number);
    }
    std::memcpy(r.used_names, b.context.used_names, sizeof r.used_names);
    r.used_name_count = b.context.used_name_count;
    r.header_rewrite_needed = b.context.header_rewrite_needed;
    r.members_rebuild_needed = b.context.members_rebuild_needed;
    e.errors.rebuild_error = b.rebuild_error;
    e.errors.rebuild_error_file = b.rebuild_error_file;
  }
  join_all();
  return outcome;
}

}  // namespace qv
