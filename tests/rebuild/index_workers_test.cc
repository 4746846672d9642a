// Index builds in workers' engines, at the same time where that is safe: the console output must
// be byte for byte the one of the builds one after another, on success and at a failure; the data
// files the same bytes; the index files the same nodes, entries and headers (only the bytes of a
// node body past its entries may differ: they are what the node's buffer held before); every
// file sound by the checker; and a further run keeps everything.
#include "rebuild/index_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "files/forwarding_platform.h"
#include "files/write_back_platform.h"
#include "rebuild/entry_point.h"
#include "tests/reliability/scenario.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"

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
  WorkerStack(std::unique_ptr<LockedPlatform> locked, std::unique_ptr<WriteBackPlatform> held)
      : ForwardingPlatform(static_cast<Platform&>(*held)),
        locked_(std::move(locked)),
        held_(std::move(held)) {}

 private:
  std::unique_ptr<LockedPlatform> locked_;
  std::unique_ptr<WriteBackPlatform> held_;
};

class FakeWorkers final : public IndexWorkerPlatforms {
 public:
  FakeWorkers(FakePlatform& fake, std::mutex& mutex, int count)
      : fake_(fake), mutex_(mutex), count_(count) {}
  int workers() const override { return count_; }
  std::unique_ptr<Platform> make(int) override {
    auto locked = std::make_unique<LockedPlatform>(fake_, mutex_);
    auto held =
        std::make_unique<WriteBackPlatform>(*locked, WriteBackPlatform::bytes_for_blocks(32));
    return std::make_unique<WorkerStack>(std::move(locked), std::move(held));
  }
  int made = 0;

 private:
  FakePlatform& fake_;
  std::mutex& mutex_;
  int count_;
};

// Runs the rebuild over `files` with `workers` index workers (0: none, every build in the run's
// engine) and returns the console and the files it left.
struct Outcome {
  std::string console;
  Files files;
};
template <typename Fake = FakePlatform>
Outcome run_with(const Files& files, int workers, const char* parameter_file,
                 void (*arm)(Fake&) = nullptr) {
  Fake fake(files);
  if (arm != nullptr) arm(fake);
  std::mutex mutex;
  LockedPlatform main(fake, mutex);
  FakeWorkers pool(fake, mutex, workers);
  std::vector<std::string> strings = {"qvault-rebuild", parameter_file};
  std::vector<char*> argv = {strings[0].data(), strings[1].data(), nullptr};
  try {
    rebuild_main(main, 2, argv.data(), workers > 0 ? &pool : nullptr);
  } catch (const ProgramExit&) {
  }
  return {fake.console, fake.files};
}

// Whether two index files have the same bytes but where a node's body lies past its entries.
::testing::AssertionResult same_but_node_tails(const ef::Bytes& a, const ef::Bytes& b,
                                               std::size_t node_size, std::size_t header_area) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::size_t node = i / node_size * node_size;
    const std::size_t used = static_cast<std::size_t>(a[node + 10] | a[node + 11] << 8);
    if (node < header_area || i - node < 14 + used) {
      return ::testing::AssertionFailure() << "byte " << i << " differs outside a node's tail";
    }
  }
  return ::testing::AssertionSuccess();
}

// A data file of `count` 40-byte records, every seventh deleted, left open for update (so it is
// rescanned and every index re-created), with three index files, one with a member.
Files three_index_set(int count) {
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
      8, 4,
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
  std::vector<std::string> indexes;
  std::size_t node_size;      // also the header area of its index files
  const char* variable_file;  // its variable-length data file, or ""
};

const Set kSets[] = {
    {"Reference",
     reliability::reference_files,
     reliability::kParameterFile,
     {"CUST.IDX", "CUSTNAME.IDX", "NOTES.IDX", "NOTESB.IDX"},
     256,
     "NOTES.DAT"},
    {"ThreeIndexes",
     [] { return three_index_set(6000); },
     "PAR.DAT",
     {"BIG1.IDX", "BIG2.IDX", "BIG3.IDX"},
     512,
     ""},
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
    for (const auto& [name, bytes] : sequential.files) {
      ASSERT_EQ(parallel.files.count(name), 1u) << name;
      const bool index =
          std::find(set.indexes.begin(), set.indexes.end(), name) != set.indexes.end();
      if (index) {
        EXPECT_TRUE(
            same_but_node_tails(bytes, parallel.files.at(name), set.node_size, set.node_size))
            << name;
      } else if (name == set.variable_file) {
        // Its free-space index is built by the data file's rescan in the run's engine, whose
        // node buffers held other nodes before when the indexes were built elsewhere: the same
        // records at the same places in a file of the same size.
        const auto a = reliability::active_records({{name, bytes}});
        const auto b = reliability::active_records({{name, parallel.files.at(name)}});
        EXPECT_TRUE(reliability::same_active_records(a, b)) << name;
        EXPECT_EQ(bytes.size(), parallel.files.at(name).size());
      } else {
        EXPECT_TRUE(bytes == parallel.files.at(name)) << name << " differs at " << [&] {
          const auto& other = parallel.files.at(name);
          std::size_t i = 0;
          while (i < bytes.size() && i < other.size() && bytes[i] == other[i]) ++i;
          return i;
        }();
      }
    }
    FakePlatform check(parallel.files);
    const check::Report report = check::run_check(check, set.parameter_file);
    EXPECT_EQ(report.status, check::kStatusConsistent) << check::render_text(report, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, IndexWorkers, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace qv::test
