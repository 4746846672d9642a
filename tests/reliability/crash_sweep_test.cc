// The crash sweep: the rebuild of the reference set stopped at every change it makes (a write, the
// creation or the removal of a file), as a crash would stop it: the changes before are on disk,
// nothing after. The next run over what is left must end with ".", leave every file consistent
// and every record that was active at the start active and unchanged.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

TEST(CrashSweep, EveryChangeIsACrashPoint) {
  const Files original = reference_files();
  const ActiveRecords records = active_records(original);
  FakePlatform clean(original);
  (void)run_in_process(clean, {kParameterFile});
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
    const InProcessResult r = run_in_process(os, {kParameterFile});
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

}  // namespace
}  // namespace qv::test::reliability
