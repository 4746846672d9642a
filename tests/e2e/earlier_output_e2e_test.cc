// Today's program repairs the demo set as an earlier version did (tests/e2e/golden/demo, written
// by that version): the whole console output the same, and every file the same byte for byte but
// the bytes of a node past its entries, which no reader reads. Those are zeros now, whatever the
// earlier version left there. The node-aware comparer (tools/compare) is the oracle: a change of
// an entry, a header, a record or a high key anywhere fails this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix_platform.h"
#include "tests/support/run_program.h"
#include "tools/compare/engine_file_compare.h"
#include "tools/demo/demo_set.h"

namespace qv::test {
namespace {

const std::string kGolden = std::string(QVAULT_SOURCE_DIR) + "/tests/e2e/golden/demo/";
const char* const kEngineFiles[] = {"CUSTOMER.DAT", "CUSTOMER.IDX", "CUSTNAME.IDX", "ORDERS.DAT",
                                    "ORDERS.IDX",   "NOTES.DAT",    "NOTES.IDX"};

std::vector<std::uint8_t> golden(const std::string& name) {
  std::ifstream in(kGolden + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << kGolden + name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EarlierOutput, TheDemoSetIsRepairedAsBeforeWithZerosPastTheEntries) {
  TempDir dir;
  for (const demo::DemoFile& f : demo::demo_set()) dir.write(f.name, f.bytes);
  const std::vector<std::uint8_t> console = golden("console.txt");
  EXPECT_EQ(run_rebuild_output(dir, {}), std::string(console.begin(), console.end()));

  PosixPlatform os;
  int tails = 0;
  for (const char* name : kEngineFiles) {
    SCOPED_TRACE(name);
    const compare::Comparison c = compare::compare_engine_files(os, kGolden + name, dir.file(name));
    EXPECT_EQ(c.verdict, compare::Verdict::kSame) << compare::describe(c);
    // What differs is a node tail, and a tail is zeros.
    const std::vector<std::uint8_t> before = golden(name);
    const std::vector<std::uint8_t> now = dir.read(name);
    ASSERT_EQ(before.size(), now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (before[i] == now[i]) continue;
      EXPECT_EQ(now[i], 0) << "byte " << i;
      ++tails;
    }
  }
  // The earlier version left other files' bytes in node tails: the set shows the difference.
  EXPECT_GT(tails, 0);
}

}  // namespace
}  // namespace qv::test
