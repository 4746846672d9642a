// The crash sweep: the rebuild of the reference set stopped at every change it makes (a write, the
// creation or the removal of a file), as a crash would stop it: the changes before are on disk,
// nothing after. The next run over what is left must end with ".", leave every file consistent
// and every record that was active at the start active and unchanged. Behind the write-back
// cache a crash also loses every write the cache still held, as a process that dies loses them.
#include <gtest/gtest.h>

#include <string>

#include "platform/write_back_platform.h"
#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

// Eight blocks of cache: it writes out and reads back all the time.
constexpr std::size_t kSweepCache = WriteBackPlatform::bytes_for_blocks(8);

InProcessResult run_on(FakePlatform& os, bool cached) {
  if (!cached) return run_in_process(os, {kParameterFile});
  WriteBackPlatform held(os, kSweepCache);
  return run_in_process(held, {kParameterFile});
}

class CrashSweep : public ::testing::TestWithParam<bool> {};

TEST_P(CrashSweep, EveryChangeIsACrashPoint) {
  const bool cached = GetParam();
  const Files original = reference_files();
  const ActiveRecords records = active_records(original);
  FakePlatform clean(original);
  (void)run_on(clean, cached);
  const Transcript walk = transcript_of(clean.console);
  ASSERT_EQ(walk.verdict, run_verdict()) << walk.walk;
  ASSERT_GT(clean.changes, 0);

  int failures = 0;
  for (int k = 1; k <= clean.changes && failures < 3; ++k) {
    SCOPED_TRACE("crash at change " + std::to_string(k) + " of " + std::to_string(clean.changes));
    const int parts =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    FakePlatform os(original);
    os.crash_at_change = k;
    const InProcessResult r = run_on(os, cached);
    EXPECT_TRUE(r.crashed);
    const Transcript t = transcript_of(os.console);
    EXPECT_EQ(t.verdict, "");
    EXPECT_EQ(t.walk, walk.walk.substr(0, t.walk.size()));
    EXPECT_TRUE(only_named_files(os.files, true));
    EXPECT_TRUE(recovers(os.files, records));
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
        parts) {
      ++failures;  // a few faulty crash points are enough to look at
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, CrashSweep, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "BehindWriteBackCache" : "Plain");
});

}  // namespace
}  // namespace qv::test::reliability
