// The fault sweep: the rebuild of the reference set, with the k-th operation of one kind made to
// fail, for every k that a clean run reaches. Every fault must surface in the verdict (or be one
// the run may absorb: a failed fill of an extension, an open retried after a virtual close), the
// run must end through its verdict and print what a clean run prints up to its stop, and the
// next run over what it left must repair everything without losing a record. Every sweep runs
// twice: on the platform as it is, and behind a write-back cache of eight blocks, which holds the
// index files' writes and writes them later (a fault then meets a write when it is written out).
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/forwarding_platform.h"
#include "platform/write_back_platform.h"
#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

// The fake platform with two more faults, and a record of the clean run's transfers.
// - A full disk as a file system has one: a write fails part-way only when it needs new space,
//   the bytes past the end of its file, once the files together would outgrow `disk_capacity`;
//   a write over bytes the file already holds always succeeds. (The base platform's
//   disk_full_after counts every byte written, overwrites included, which no file system does.)
// - The k-th sync fails (fail_sync_at).
class FaultPlatform : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;

  long long disk_capacity = -1;  // bytes that all files together may hold (>= 0: on)
  int fail_sync_at = 0;
  int syncs = 0;
  std::vector<std::size_t> read_sizes;
  std::vector<long long> growth;       // per write: the bytes by which it grows its file
  std::vector<long long> held_before;  // per write: the bytes all files held before it
  std::vector<std::string> written;    // per write: the file written

  long read(int handle, void* buffer, std::size_t count) override {
    read_sizes.push_back(count);
    return FakePlatform::read(handle, buffer, count);
  }
  long write(int handle, const void* buffer, std::size_t count) override {
    const std::string name = name_of(handle);
    long long grows = 0;
    long long held = 0;
    for (const auto& [file, bytes] : files) held += static_cast<long long>(bytes.size());
    if (!name.empty()) {
      const std::size_t size = files[name].size();
      const std::size_t position = position_of(handle);
      const std::size_t end = position + count;
      grows = end > size ? static_cast<long long>(end - size) : 0;
      if (disk_capacity >= 0 && grows > 0) {
        const long long room = disk_capacity > held ? disk_capacity - held : 0;
        if (grows > room) {
          // Only the bytes that fit: those over the file's own bytes and `room` more.
          const long long fits =
              static_cast<long long>(size) + room - static_cast<long long>(position);
          count = fits > 0 ? static_cast<std::size_t>(fits) : 0;
          fired = true;
        }
      }
    }
    growth.push_back(grows);
    held_before.push_back(held);
    written.push_back(name);
    return FakePlatform::write(handle, buffer, count);
  }
  bool sync(int handle) override {
    ++syncs;
    if (fail_sync_at != 0 && syncs == fail_sync_at) {
      fail_sync_at = 0;
      fired = true;
      return false;
    }
    return FakePlatform::sync(handle);
  }
};

// The cache memory of the sweeps behind a write-back cache: eight blocks, so that it makes room
// all the time.
constexpr std::size_t kSweepCache = WriteBackPlatform::bytes_for_blocks(8);

// Runs the rebuild on `os`, behind the write-back cache when `cached`.
InProcessResult run_on(FaultPlatform& os, bool cached) {
  if (!cached) return run_in_process(os, {kParameterFile});
  WriteBackPlatform held(os, kSweepCache);
  return run_in_process(held, {kParameterFile});
}

// The clean run: its transcript, and the operations it makes of each kind.
struct CleanRun {
  Transcript transcript;
  int opens = 0, seeks = 0, reads = 0, writes = 0, closes = 0, syncs = 0, allocations = 0;
  std::vector<std::size_t> read_sizes;
  std::vector<long long> growth;
  std::vector<long long> held_before;  // per write: the bytes all files held before it
  std::vector<std::string> written;
};

CleanRun make_clean_run(bool cached) {
  FaultPlatform os(reference_files());
  (void)run_on(os, cached);
  CleanRun c;
  c.transcript = transcript_of(os.console);
  c.opens = os.open_calls;
  c.seeks = os.seek_calls;
  c.reads = os.read_calls;
  c.writes = os.write_calls;
  c.closes = os.close_calls;
  c.syncs = os.syncs;
  c.allocations = os.alloc_calls;
  c.read_sizes = os.read_sizes;
  c.growth = os.growth;
  c.held_before = os.held_before;
  c.written = os.written;
  return c;
}

const CleanRun& clean_run(bool cached) {
  static const CleanRun plain = make_clean_run(false);
  static const CleanRun held = make_clean_run(true);
  return cached ? held : plain;
}

enum class Fault { kOpen, kSeek, kShortRead, kWrite, kDiskFull, kSync, kClose, kAlloc };

struct FaultKind {
  const char* name;
  Fault fault;
};

const FaultKind kFaultKinds[] = {
    {"FailedOpen", Fault::kOpen},     {"FailedSeek", Fault::kSeek},
    {"ShortRead", Fault::kShortRead}, {"FailedWrite", Fault::kWrite},
    {"DiskFull", Fault::kDiskFull},   {"FailedSync", Fault::kSync},
    {"FailedClose", Fault::kClose},   {"FailedAllocation", Fault::kAlloc},
};

int operations(const CleanRun& c, Fault f) {
  switch (f) {
    case Fault::kOpen:
      return c.opens;
    case Fault::kSeek:
      return c.seeks;
    case Fault::kShortRead:
      return c.reads;
    case Fault::kWrite:
    case Fault::kDiskFull:
      return c.writes;
    case Fault::kSync:
      return c.syncs;
    case Fault::kClose:
      return c.closes;
    case Fault::kAlloc:
      return c.allocations;
  }
  return 0;
}

// Arms the fault at the k-th operation of its kind (k from 1). False when the k-th operation is
// not one the fault can hit: a full disk hits only writes that need new space.
bool arm(FaultPlatform& os, Fault f, int k, const CleanRun& c) {
  const auto at = static_cast<std::size_t>(k - 1);
  switch (f) {
    case Fault::kOpen:
      os.fail_open_at = k;
      break;
    case Fault::kSeek:
      os.fail_seek_at = k;
      break;
    case Fault::kShortRead:
      os.short_read_at = k;
      os.short_read_bytes = static_cast<long>(c.read_sizes[at] / 2);
      break;
    case Fault::kWrite:
      os.fail_write_at = k;
      break;
    case Fault::kDiskFull:
      if (c.growth[at] == 0) return false;
      // The disk fills up half-way through the new bytes of the k-th write and stays full.
      os.disk_capacity = c.held_before[at] + c.growth[at] / 2;
      break;
    case Fault::kSync:
      os.fail_sync_at = k;
      break;
    case Fault::kClose:
      os.fail_close_at = k;
      break;
    case Fault::kAlloc:
      os.fail_alloc_at = k;
      break;
  }
  return true;
}

// The walk without a last "\nADDKEY terminating with code N", which the batch insertion prints
// when ADDKEY fails.
std::string without_insert_failure(const std::string& walk) {
  static const std::string kMessage = "\nADDKEY terminating with code ";
  const std::size_t at = walk.rfind(kMessage);
  if (at == std::string::npos) return walk;
  const std::string code = walk.substr(at + kMessage.size());
  if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) return walk;
  return walk.substr(0, at);
}

int failed_parts() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct Sweep {
  FaultKind kind;
  bool cached;
};

class FaultSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(FaultSweep, EveryOperationFailsInTurn) {
  const bool cached = GetParam().cached;
  const CleanRun& clean = clean_run(cached);
  ASSERT_EQ(clean.transcript.verdict, run_verdict()) << clean.transcript.walk;
  const Files original = reference_files();
  const ActiveRecords records = active_records(original);
  const Fault fault = GetParam().kind.fault;
  const int count = operations(clean, fault);
  ASSERT_GT(count, 0);

  int failures = 0;
  int swept = 0;
  for (int k = 1; k <= count && failures < 3; ++k) {
    SCOPED_TRACE(std::string(GetParam().kind.name) + " at operation " + std::to_string(k) + " of " +
                 std::to_string(count));
    const int parts = failed_parts();
    FaultPlatform os(original);
    if (!arm(os, fault, k, clean)) continue;
    ++swept;
    const InProcessResult r = run_on(os, cached);
    const Transcript t = transcript_of(os.console);
    EXPECT_TRUE(os.fired);
    EXPECT_TRUE(r.exited && !r.crashed) << t.walk;
    EXPECT_EQ(r.exit_status, 0);
    // The run prints what the clean run prints, up to the point where it stops, and at most the
    // insertion's failure message after it.
    const std::string walk = without_insert_failure(t.walk);
    EXPECT_EQ(walk, clean.transcript.walk.substr(0, walk.size())) << t.walk << t.verdict;
    ASSERT_NE(t.verdict, "") << t.walk;
    if (t.verdict == run_verdict()) {
      // The run absorbed the fault: then it must have done the whole repair.
      EXPECT_EQ(t.walk, clean.transcript.walk);
      EXPECT_EQ(check_findings(os.files), "");
      EXPECT_TRUE(same_active_records(records, active_records(os.files)));
    }
    EXPECT_TRUE(only_named_files(os.files, true));
    EXPECT_TRUE(recovers(os.files, records));
    if (failed_parts() != parts) ++failures;  // a few faulty k are enough to look at
  }
  EXPECT_GT(swept, 0);
}

std::vector<Sweep> sweeps() {
  std::vector<Sweep> out;
  for (bool cached : {false, true}) {
    for (const FaultKind& k : kFaultKinds) out.push_back({k, cached});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweep, ::testing::ValuesIn(sweeps()), [](const auto& info) {
  return std::string(info.param.kind.name) + (info.param.cached ? "BehindWriteBackCache" : "");
});

// A held write that fails when the cache writes it out is reported as the failed write of its
// own file, never as a success: here the last write that reaches CUSTNAME.IDX (file 4), which
// the cache makes when the index is closed.
TEST(WriteBackFaults, AFailedWriteOutNamesItsFile) {
  const CleanRun& clean = clean_run(true);
  ASSERT_EQ(clean.transcript.verdict, run_verdict()) << clean.transcript.walk;
  int last = 0;
  for (std::size_t i = 0; i < clean.written.size(); ++i) {
    if (clean.written[i] == "CUSTNAME.IDX") last = static_cast<int>(i) + 1;
  }
  ASSERT_GT(last, 0);
  FaultPlatform os(reference_files());
  os.fail_write_at = last;
  (void)run_on(os, true);
  const Transcript t = transcript_of(os.console);
  EXPECT_EQ(t.verdict, "\n\nEnd Of Rebuild - Error Code 37  File 4\n") << t.walk;
  EXPECT_TRUE(os.exists(marker_name()));
  EXPECT_TRUE(recovers(os.files, active_records(reference_files())));
}

// The engine's side of a write-back cache: whether the engine is in a read, a write or a loan,
// during which the cache writes held blocks out only to make room (a flush, a sync, a close and
// the end write them out for their own sake).
class EngineCalls : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  bool in_use = false;
  long read(int handle, void* buffer, std::size_t count) override {
    const Scope s(in_use);
    return ForwardingPlatform::read(handle, buffer, count);
  }
  long write(int handle, const void* buffer, std::size_t count) override {
    const Scope s(in_use);
    return ForwardingPlatform::write(handle, buffer, count);
  }
  std::uint8_t* lend(int handle, std::uint32_t position, std::size_t count) override {
    const Scope s(in_use);
    return ForwardingPlatform::lend(handle, position, count);
  }

 private:
  struct Scope {
    explicit Scope(bool& flag) : flag_(flag) { flag_ = true; }
    ~Scope() { flag_ = false; }
    bool& flag_;
  };
};

// The platform beneath the cache, which tells for each write that reaches it whether it was a
// write-out of held blocks made to make room.
class RoomLog : public FaultPlatform {
 public:
  using FaultPlatform::FaultPlatform;
  const WriteBackPlatform* cache = nullptr;
  const EngineCalls* engine = nullptr;
  std::vector<bool> for_room;  // per write
  long write(int handle, const void* buffer, std::size_t count) override {
    const long long outs = cache->counters().block_writes;
    for_room.push_back(outs != block_writes_ && engine->in_use);

    block_writes_ = outs;
    return FaultPlatform::write(handle, buffer, count);
  }

 private:
  long long block_writes_ = 0;
};

// The reference set with 600 records in CUST.DAT, whose indexes outgrow a cache of eight blocks
// while they are loaded.
Files larger_reference_files() {
  Files files = reference_files();
  ef::FixedFile cust;
  cust.header = ef::fixed_data_header(32, 1024);
  for (int i = 0; i < 600; ++i) {
    cust.records.push_back(i % 7 == 3 ? ef::deleted_record(32) : cust_record(i));
  }
  files["CUST.DAT"] = ef::build_fixed_file(cust);
  return files;
}

// A held write that fails when the cache writes it out to make room, in the middle of a load, is
// reported as the failed write of its own file, never as a success and never as another code:
// the blocks it could not write stay held and the file keeps failing until its close. Here the
// first such write-out of each index file that outgrows a cache of eight blocks.
TEST(WriteBackFaults, AFailedWriteOutToMakeRoomNamesItsFile) {
  const Files original = larger_reference_files();
  const std::map<std::string, int> numbers = {
      {"CUST.IDX", 1}, {"CUSTNAME.IDX", 4}, {"NOTES.IDX", 6}, {"NOTESB.IDX", 9}};
  std::map<std::string, int> first_for_room;  // by file, the number of the write
  {
    RoomLog os(original);
    WriteBackPlatform held(os, kSweepCache);
    EngineCalls engine(held);
    os.cache = &held;
    os.engine = &engine;
    (void)run_in_process(engine, {kParameterFile});
    ASSERT_EQ(transcript_of(os.console).verdict, run_verdict());
    for (std::size_t i = 0; i < os.for_room.size(); ++i) {
      if (os.for_room[i]) first_for_room.emplace(os.written[i], static_cast<int>(i) + 1);
    }
  }
  ASSERT_GE(first_for_room.size(), 2u) << "too few files written out to make room";
  for (const auto& [name, write] : first_for_room) {
    SCOPED_TRACE(name + ", write " + std::to_string(write));
    ASSERT_EQ(numbers.count(name), 1u);
    FaultPlatform os(original);
    os.fail_write_at = write;
    (void)run_on(os, true);
    const Transcript t = transcript_of(os.console);
    EXPECT_EQ(t.verdict, run_verdict(WRITE_FAILED_ERR, numbers.at(name))) << t.walk;
    EXPECT_TRUE(os.exists(marker_name()));
    EXPECT_TRUE(recovers(os.files, active_records(original)));
  }
}

}  // namespace
}  // namespace qv::test::reliability
