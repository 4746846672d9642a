// Index builds in workers' engines, at the same time where that is safe: the console output must
// be byte for byte the one of the builds one after another, on success and at a failure; every
// file the same bytes; every file sound by the checker; and a further run keeps everything.
#include "rebuild/index_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/forwarding_platform.h"
#include "platform/write_back_platform.h"
#include "rebuild/entry_point.h"
#include "tests/reliability/scenario.h"
#include "tests/support/run_program.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;
using reliability::Files;

// One fake shared by several threads: every call under one lock.
class LockedPlatform final : public ForwardingPlatform {
 public:
  LockedPlatform(FakePlatform& fake, std::mutex& mutex) : ForwardingPlatform(fake), m_(mutex) {}
  template <typename F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> l(m_);
    return f();
  }
  void console_write(const char* t, std::size_t n) override {
    std::lock_guard<std::mutex> l(m_);
    base().console_write(t, n);
  }
  int open_text(const char* n) override {
    return locked([&] { return base().open_text(n); });
  }
  int text_getc(int s) override {
    return locked([&] { return base().text_getc(s); });
  }
  void close_text(int s) override {
    std::lock_guard<std::mutex> l(m_);
    base().close_text(s);
  }
  int open_existing(const char* n) override {
    return locked([&] { return base().open_existing(n); });
  }
  int open_read_only(const char* n) override {
    return locked([&] { return base().open_read_only(n); });
  }
  int create_truncate(const char* n) override {
    return locked([&] { return base().create_truncate(n); });
  }
  int create_new(const char* n) override {
    return locked([&] { return base().create_new(n); });
  }
  int open_no_follow(const char* n) override {
    return locked([&] { return base().open_no_follow(n); });
  }
  bool is_symbolic_link(const char* n) override {
    return locked([&] { return base().is_symbolic_link(n); });
  }
  bool owner_of(const char* n, FileOwner& o) override {
    return locked([&] { return base().owner_of(n, o); });
  }
  bool set_owner(int h, const FileOwner& o) override {
    return locked([&] { return base().set_owner(h, o); });
  }
  bool seek(int h, std::uint32_t p) override {
    return locked([&] { return base().seek(h, p); });
  }
  long read(int h, void* b, std::size_t c) override {
    return locked([&] { return base().read(h, b, c); });
  }
  long write(int h, const void* b, std::size_t c) override {
    return locked([&] { return base().write(h, b, c); });
  }
  bool close(int h) override {
    return locked([&] { return base().close(h); });
  }
  long long file_size(int h) override {
    return locked([&] { return base().file_size(h); });
  }
  bool sync(int h) override {
    return locked([&] { return base().sync(h); });
  }
  bool remove(const char* n) override {
    return locked([&] { return base().remove(n); });
  }
  bool identify(int h, FileIdentity& id) override {
    return locked([&] { return base().identify(h, id); });
  }
  void* allocate(std::size_t s) override {
    return locked([&] { return base().allocate(s); });
  }
  void release(void* b) override {
    std::lock_guard<std::mutex> l(m_);
    base().release(b);
  }

 private:
  std::mutex& m_;
};

// A worker's files: the shared fake under the lock, behind a small write-back cache.
class WorkerStack final : public ForwardingPlatform {
 public:
  WorkerStack(std::unique_ptr<LockedPlatform> locked, std::unique_ptr<WriteBackPlatform> held,
              Platform* front = nullptr)
      : ForwardingPlatform(front != nullptr ? *front : static_cast<Platform&>(*held)),
        locked_(std::move(locked)),
        held_(std::move(held)) {}

 private:
  std::unique_ptr<LockedPlatform> locked_;
  std::unique_ptr<WriteBackPlatform> held_;
};

// A worker whose C++ heap gives out when it creates one file.
class ThrowingPlatform final : public ForwardingPlatform {
 public:
  ThrowingPlatform(Platform& base, std::string name) : ForwardingPlatform(base), name_(name) {}
  int create_truncate(const char* name) override {
    if (name_ == name) throw std::bad_alloc();
    return base().create_truncate(name);
  }
  int create_new(const char* name) override {
    if (name_ == name) throw std::bad_alloc();
    return base().create_new(name);
  }

 private:
  std::string name_;
};

// What the workers refuse: threads from the n-th on, and a heap for the file of that name.
struct Refusals {
  int threads_from = 0;  // 0: every thread starts
  std::string no_memory_at;
};

class FakeWorkers final : public IndexWorkerPlatforms {
 public:
  FakeWorkers(FakePlatform& fake, std::mutex& mutex, int count, Refusals refusals = {})
      : fake_(fake), mutex_(mutex), count_(count), refusals_(std::move(refusals)) {}
  int workers() const override { return count_; }
  std::unique_ptr<Platform> make(std::size_t part, std::size_t whole,
                                 std::size_t node_size) override {
    shares.emplace_back(part, whole);
    node_sizes.push_back(node_size);
    auto locked = std::make_unique<LockedPlatform>(fake_, mutex_);
    // Blocks of the node size, as the program's workers have them.
    auto held = std::make_unique<WriteBackPlatform>(
        *locked, WriteBackPlatform::bytes_for_blocks(32, node_size), node_size);
    if (!refusals_.no_memory_at.empty()) {
      throwing_.push_back(std::make_unique<ThrowingPlatform>(*held, refusals_.no_memory_at));
      return std::make_unique<WorkerStack>(std::move(locked), std::move(held),
                                           throwing_.back().get());
    }
    return std::make_unique<WorkerStack>(std::move(locked), std::move(held));
  }
  std::thread start_thread(std::function<void()> body) override {
    ++threads;
    if (refusals_.threads_from != 0 && threads >= refusals_.threads_from) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return IndexWorkerPlatforms::start_thread(std::move(body));
  }
  int made = 0;
  int threads = 0;                                          // asked for
  std::vector<std::pair<std::size_t, std::size_t>> shares;  // of the budget, as asked for
  std::vector<std::size_t> node_sizes;                      // of the builds' nodes

 private:
  FakePlatform& fake_;
  std::mutex& mutex_;
  int count_;
  Refusals refusals_;
  std::vector<std::unique_ptr<ThrowingPlatform>> throwing_;  // they outlive their stacks
};

// Runs the rebuild over `files` with `workers` index workers (0: none, every build in the run's
// engine) and returns the console and the files it left.
struct Outcome {
  std::string console;
  Files files;
};
template <typename Fake = FakePlatform>
Outcome run_with(const Files& files, int workers, const char* parameter_file,
                 void (*arm)(Fake&) = nullptr,
                 std::vector<std::pair<std::size_t, std::size_t>>* shares = nullptr,
                 Refusals refusals = {}) {
  Fake fake(files);
  if (arm != nullptr) arm(fake);
  std::mutex mutex;
  LockedPlatform main(fake, mutex);
  FakeWorkers pool(fake, mutex, workers, std::move(refusals));
  std::vector<std::string> strings = {"qvault-rebuild", parameter_file};
  std::vector<char*> argv = {strings[0].data(), strings[1].data(), nullptr};
  try {
    rebuild_main(main, 2, argv.data(), workers > 0 ? &pool : nullptr);
  } catch (const ProgramExit&) {
  }
  if (shares != nullptr) *shares = pool.shares;
  return {fake.console, fake.files};
}

// A data file of `count` 40-byte records, every seventh deleted, left open for update (so it is
// rescanned and every index re-created), with three index files, one with a member.
// Node sectors 4 (512-byte nodes) unless given; the workers' caches have blocks of the node
// size from 512 bytes on (1024 with 8 sectors), of 512 bytes below (2 sectors).
Files three_index_set(int count, std::int32_t node_sectors = 4) {
  ef::FixedFile data;
  data.header = ef::fixed_data_header(40, 1024);
  data.header.set_update_flag(0xFF);
  for (int i = 0; i < count; ++i) {
    if (i % 7 == 3) {
      data.records.push_back(ef::deleted_record(40));
      continue;
    }
    char text[41];
    std::snprintf(text, sizeof text, "K%07d%06dNAME%05d%014d", (i * 7919) % 1000003,
                  (i * 31) % 1000, (i * 17) % 5000, i);
    data.records.push_back(ef::text_record(text, 40));
  }
  Files files;
  files["BIG.DAT"] = ef::build_fixed_file(data);
  files["PAR.DAT"] = parameter_bytes(parameter_file(
      8, node_sectors,
      {data_file_line(
          0, "BIG.DAT", 40,
          {index_line(1, "BIG1.IDX", 8, {{0, 8, 0}}, 0, {member_line(10, {{8, 6, 0}}, 1)}),
           index_line(3, "BIG2.IDX", 13, {{14, 9, 0}}, 1),
           index_line(4, "BIG3.IDX", 18, {{23, 14, 0}}, 1)})}));
  return files;
}

struct Set {
  const char* name;
  Files (*files)();
  const char* parameter_file;
};

const Set kSets[] = {
    {"Reference", reliability::reference_files, reliability::kParameterFile},
    {"ThreeIndexes", [] { return three_index_set(6000); }, "PAR.DAT"},
    {"ThreeIndexesOf256ByteNodes", [] { return three_index_set(6000, 2); }, "PAR.DAT"},
    {"ThreeIndexesOf1024ByteNodes", [] { return three_index_set(6000, 8); }, "PAR.DAT"},
};

class IndexWorkers : public ::testing::TestWithParam<Set> {};

TEST_P(IndexWorkers, BuildAsTheRunOneAfterAnotherDoes) {
  const Set& set = GetParam();
  const Files original = set.files();
  const Outcome sequential = run_with(original, 0, set.parameter_file);
  ASSERT_NE(sequential.console.find("\n\nEnd Of Rebuild.\n"), std::string::npos)
      << sequential.console;
  for (int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const Outcome parallel = run_with(original, workers, set.parameter_file);
    EXPECT_EQ(parallel.console, sequential.console);
    ASSERT_EQ(parallel.files.size(), sequential.files.size());
    // Every file byte for byte, index files and the variable-length data file's free-space
    // index included: the bytes of a node past its entries are zeros whichever engine built it.
    for (const auto& [name, bytes] : sequential.files) {
      ASSERT_EQ(parallel.files.count(name), 1u) << name;
      EXPECT_TRUE(bytes == parallel.files.at(name)) << name << " differs at " << [&] {
        const auto& other = parallel.files.at(name);
        std::size_t i = 0;
        while (i < bytes.size() && i < other.size() && bytes[i] == other[i]) ++i;
        return i;
      }();
    }
    FakePlatform check(parallel.files);
    const check::Report report = check::run_check(check, set.parameter_file);
    EXPECT_EQ(report.status, check::kStatusConsistent) << check::render_text(report, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, IndexWorkers, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds that each have a worker of their own share the memory budget by what their index files
// will hold per record (the bytes of a leaf entry of each tree: BIG1.IDX an 8-byte key with a
// pointer and a member of 10 bytes with duplicates, 22; BIG2.IDX 13; BIG3.IDX 18), the largest
// build being the run's length; builds that share workers, in equal parts.
TEST(IndexWorkersBudget, EachBuildOfItsOwnWorkerHasTheShareOfItsIndex) {
  using Shares = std::vector<std::pair<std::size_t, std::size_t>>;
  Shares shares;
  (void)run_with<FakePlatform>(three_index_set(3000), 3, "PAR.DAT", nullptr, &shares);
  EXPECT_EQ(shares, (Shares{{22, 53}, {13, 53}, {18, 53}}));
  (void)run_with<FakePlatform>(three_index_set(3000), 2, "PAR.DAT", nullptr, &shares);
  EXPECT_EQ(shares, (Shares{{1, 2}, {1, 2}}));
}

// A fake on which the creation of one file fails.
class RefusingPlatform : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  std::string refused;
  int create_truncate(const char* name) override {
    if (refused == name) return -1;
    return FakePlatform::create_truncate(name);
  }
};

// At a failure the output is the one of the run one build after another, up to its verdict: a
// build after the failing one may have run, but prints nothing.
TEST(IndexWorkersFailure, TheOutputEndsAtTheFirstFailingBuild) {
  const Files original = three_index_set(3000);
  for (const char* refused : {"BIG1.IDX", "BIG2.IDX", "BIG3.IDX"}) {
    SCOPED_TRACE(refused);
    static std::string name;
    name = refused;
    auto arm = [](RefusingPlatform& os) { os.refused = name; };
    const Outcome sequential = run_with<RefusingPlatform>(original, 0, "PAR.DAT", arm);
    ASSERT_NE(sequential.console.find("End Of Rebuild - Error Code "), std::string::npos)
        << sequential.console;
    for (int workers : {2, 3}) {
      const Outcome parallel = run_with<RefusingPlatform>(original, workers, "PAR.DAT", arm);
      EXPECT_EQ(parallel.console, sequential.console);
      // The run failed: the marker stays for the next run.
      EXPECT_EQ(parallel.files.count("PAR.DAT.rebuilding"), 1u);
      // The next run, one build after another, repairs everything.
      const Outcome next = run_with(parallel.files, 0, "PAR.DAT");
      EXPECT_NE(next.console.find("\n\nEnd Of Rebuild.\n"), std::string::npos) << next.console;
      FakePlatform check(next.files);
      EXPECT_EQ(check::run_check(check, "PAR.DAT").status, check::kStatusConsistent);
    }
  }
}

// Threads that cannot be started: the builds run on the threads that did start, or, with none,
// one after another on the main thread; either way the run's output and files are the ones of
// the run without workers.
TEST(IndexWorkersFailure, ThreadsThatCannotBeStartedLeaveTheBuildsToTheOthers) {
  const Files original = three_index_set(3000);
  const Outcome sequential = run_with(original, 0, "PAR.DAT");
  ASSERT_NE(sequential.console.find("\n\nEnd Of Rebuild.\n"), std::string::npos);
  for (int refused_from : {1, 2, 3}) {
    SCOPED_TRACE("threads refused from the " + std::to_string(refused_from) + "th on");
    const Outcome parallel =
        run_with<FakePlatform>(original, 3, "PAR.DAT", nullptr, nullptr, {refused_from, ""});
    EXPECT_EQ(parallel.console, sequential.console);
    EXPECT_TRUE(parallel.files == sequential.files);
  }
}

// A build that loses its C++ heap midway (here at the creation of its index file) cannot be run
// again: the run stops with code 10 and the index file's number, after the text of the builds
// before it, and leaves the marker, so that the next run repairs everything. The builds before
// it are taken as they finished.
TEST(IndexWorkersFailure, ABuildWithoutMemoryEndsTheRunWithCode10) {
  const Files original = three_index_set(3000);
  const Outcome sequential = run_with(original, 0, "PAR.DAT");
  const std::size_t second = sequential.console.find("Examining index file BIG2.IDX.");
  ASSERT_NE(second, std::string::npos) << sequential.console;
  for (int workers : {2, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const Outcome parallel =
        run_with<FakePlatform>(original, workers, "PAR.DAT", nullptr, nullptr, {0, "BIG2.IDX"});
    EXPECT_EQ(parallel.console.substr(0, second), sequential.console.substr(0, second));
    const std::string verdict = "End Of Rebuild - Error Code 10  File 3\n";
    ASSERT_GE(parallel.console.size(), verdict.size());
    EXPECT_EQ(parallel.console.substr(parallel.console.size() - verdict.size()), verdict)
        << parallel.console;
    EXPECT_EQ(parallel.files.count("PAR.DAT.rebuilding"), 1u);
    const Outcome next = run_with(parallel.files, 0, "PAR.DAT");
    EXPECT_NE(next.console.find("\n\nEnd Of Rebuild.\n"), std::string::npos) << next.console;
    FakePlatform check(next.files);
    EXPECT_EQ(check::run_check(check, "PAR.DAT").status, check::kStatusConsistent);
  }
}

}  // namespace
}  // namespace qv::test
