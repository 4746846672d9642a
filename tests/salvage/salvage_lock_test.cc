// tests/salvage/salvage_lock_test.cc: the salvage and a rebuild over the same parameter file. A
// rebuild in progress holds the parameter file's lock; the salvage then refuses with status 2
// and the checker's words, before it reads or writes anything. The salvage itself holds the lock
// shared from its start to its end, so that a rebuild started while it reads changes nothing,
// while another reader (a second salvage, the checker) may share it. The locks are real ones
// held by another process or another open file description, except in the in-memory case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/forwarding_platform.h"
#include "platform/posix_platform.h"
#include "rebuild/run_lock.h"
#include "tests/salvage/salvage_fixture.h"
#include "tools/salvage/posix_output.h"

namespace qv::salvage::test {
namespace {

using qv::test::FakePlatform;
using qv::test::ProgramResult;
using qv::test::TempDir;

const std::string kInProgress =
    "qvault-salvage: cannot salvage: a rebuild over P.PAR is in progress; salvage again when it "
    "has ended\n";

Files undamaged_set() {
  enginefile::FixedFile f;
  f.header = enginefile::fixed_data_header(kFixedLength);
  for (int i = 0; i < 30; ++i) {
    f.records.push_back(enginefile::text_record("record " + std::to_string(i), kFixedLength));
  }
  return Files{{kPar, text_bytes(parameter_text(false, kFixedLength))},
               {kData, enginefile::build_fixed_file(f)}};
}

// Records, at every open of a file, whether the platform holds the shared lock then.
class LockWatch final : public ForwardingPlatform {
 public:
  explicit LockWatch(FakePlatform& fake) : ForwardingPlatform(fake), fake_(fake) {}
  int open_read_only(const char* name) override {
    held.push_back(fake_.shared_locked);
    return base().open_read_only(name);
  }
  int open_text(const char* name) override {
    held.push_back(fake_.shared_locked);
    return base().open_text(name);
  }
  std::vector<bool> held;

 private:
  FakePlatform& fake_;
};

TEST(SalvageLock, ARebuildInProgressIsRefusedAndTheLockIsHeldThroughout) {
  {
    FakePlatform os(undamaged_set());
    os.locked_elsewhere = true;
    MemoryOutputDirectory out;
    const Salvaged s = salvage(os, out);
    EXPECT_EQ(s.report.status, kStatusCannotRun);
    EXPECT_EQ(s.report.error_code, RUN_IN_PROGRESS_ERR);
    EXPECT_EQ(s.report.error_file, 0);
    EXPECT_EQ(os.open_calls + os.read_calls, 0) << "read while a rebuild runs";
    EXPECT_EQ(out.writes + out.commits + out.removes, 0);
    EXPECT_FALSE(os.shared_locked);
    const nlohmann::json doc = nlohmann::json::parse(render_json(s.report));
    EXPECT_EQ(doc["status"], kStatusCannotRun);
    EXPECT_EQ(doc["error"]["code"], RUN_IN_PROGRESS_ERR);
    EXPECT_EQ(doc["error"]["message"],
              "a rebuild over P.PAR is in progress; salvage again when it has ended");
  }
  {
    FakePlatform fake(undamaged_set());
    LockWatch os(fake);
    const Salvaged s = salvage(os);
    EXPECT_EQ(s.report.status, kStatusComplete);
    ASSERT_GE(os.held.size(), 3u) << "the parameter file, the data file, the parameter file";
    for (std::size_t i = 0; i < os.held.size(); ++i) EXPECT_TRUE(os.held[i]) << "open " << i;
    EXPECT_FALSE(fake.shared_locked) << "given back at the end";
    EXPECT_TRUE(rebuilds_consistent(s.out));
  }
}

// An open file description of the test holding the lock on `file`, exclusive as a rebuild's or
// shared as another reader's.
class HeldLock {
 public:
  HeldLock(const std::string& file, int operation) : fd_(::open(file.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0);
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// The built program while the test holds the lock on the parameter file.
TEST(SalvageLockEndToEnd, RefusesWhileTheLockIsHeldExclusivelyAndSharesIt) {
  struct Case {
    const char* name;
    int operation;
    std::vector<std::string> options;
    int status;
  };
  const Case kCases[] = {
      {"held as a rebuild holds it", LOCK_EX, {}, kStatusCannotRun},
      {"held as a rebuild holds it, JSON report", LOCK_EX, {"--json"}, kStatusCannotRun},
      {"held as another reader holds it", LOCK_SH, {}, kStatusComplete},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir in;
    TempDir parent;
    const std::string out = parent.file("out");
    for (const auto& [name, bytes] : undamaged_set()) in.write(name, bytes);
    const HeldLock lock(in.file(kPar), c.operation);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {kPar, out});
    const ProgramResult got = qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, args);
    ASSERT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, c.status);
    if (c.status == kStatusComplete) {
      EXPECT_EQ(got.errors, "");
      EXPECT_TRUE(parent.exists("out/P.PAR"));
      continue;
    }
    EXPECT_EQ(parent.list(), std::vector<std::string>{}) << "the output directory was made";
    if (c.options.empty()) {
      EXPECT_EQ(got.output, "");
      EXPECT_EQ(got.errors, kInProgress);
    } else {
      EXPECT_EQ(got.errors, "");
      EXPECT_EQ(got.output,
                "{\n"
                "  \"schema\": 1,\n"
                "  \"parameter_file\": \"P.PAR\",\n"
                "  \"output_directory\": \"" +
                    out +
                    "\",\n"
                    "  \"status\": 2,\n"
                    "  \"error\": {\n"
                    "    \"message\": \"a rebuild over P.PAR is in progress; salvage again when it "
                    "has ended\",\n"
                    "    \"code\": 101,\n"
                    "    \"file\": 0\n"
                    "  },\n"
                    "  \"files\": [],\n"
                    "  \"skipped\": []\n"
                    "}\n");
    }
  }
}

// The salvage on the real platform, in process, from inside the input directory: at every file
// it opens, the built rebuild is started over the same parameter file and must find the lock
// busy (status 101, nothing changed). Once the salvage has returned, a rebuild runs, and so does
// the one in the output directory; both sets check consistent.
TEST(SalvageLockEndToEnd, ARebuildStartedWhileTheSalvageReadsChangesNothing) {
  class RebuildAtEveryOpen final : public ForwardingPlatform {
   public:
    RebuildAtEveryOpen(Platform& base, const TempDir& dir) : ForwardingPlatform(base), dir_(dir) {}
    int open_read_only(const char* name) override {
      try_rebuild();
      return base().open_read_only(name);
    }
    int open_text(const char* name) override {
      try_rebuild();
      return base().open_text(name);
    }
    std::vector<ProgramResult> rebuilds;

   private:
    void try_rebuild() { rebuilds.push_back(qv::test::run_rebuild(dir_, {kPar})); }
    const TempDir& dir_;
  };

  TempDir in;
  TempDir out;
  const Files input = undamaged_set();
  for (const auto& [name, bytes] : input) in.write(name, bytes);
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(in.path().c_str()), 0);
  Report report;
  std::vector<ProgramResult> rebuilds;
  {
    PosixPlatform posix;
    RebuildAtEveryOpen os(posix, in);
    PosixOutputDirectory output(out.path());
    Options options;
    options.parameter_file = kPar;
    options.output_directory = out.path();
    report = run_salvage(os, output, options);
    rebuilds = os.rebuilds;
  }
  ASSERT_EQ(chdir(here), 0);
  std::free(here);

  EXPECT_EQ(report.status, kStatusComplete) << report.error;
  ASSERT_GE(rebuilds.size(), 3u);
  for (const ProgramResult& r : rebuilds) {
    EXPECT_EQ(r.output, qv::test::run_preamble(kPar) + qv::test::run_verdict(RUN_IN_PROGRESS_ERR));
    EXPECT_EQ(r.errors, run_in_progress_line(kPar) + "qvault-rebuild: cannot lock " + kPar +
                            " (the parameter file): another run over it holds its lock. Wait "
                            "until the other run has ended, then run qvault-rebuild again.\n");
  }
  for (const auto& [name, bytes] : input) EXPECT_EQ(in.read(name), bytes) << name;
  EXPECT_EQ(in.list(), (std::vector<std::string>{kData, kPar}));

  for (const TempDir* dir : {&in, &out}) {
    const std::string run = qv::test::run_rebuild_output(*dir, {kPar});
    EXPECT_TRUE(run.ends_with(qv::test::run_verdict())) << run;
    EXPECT_TRUE(qv::test::check_consistent(*dir, {kPar}));
  }
}

}  // namespace
}  // namespace qv::salvage::test
