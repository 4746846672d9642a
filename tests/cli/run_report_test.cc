// tests/cli/run_report_test.cc: the report's file over the in-memory platform: written whole
// under a temporary name, renamed over an older report; a step that fails leaves the older
// report as it was, no temporary file, and one line on standard error.
#include "cli/run_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using test::FakePlatform;

// Each case replays the same events on a fresh platform with at most one fault set, so the four
// results differ by that fault alone.
TEST(RunReport, WritesTheWholeDocumentOrLeavesTheOldOne) {
  const struct {
    const char* what;
    // A pointer to the platform's fault field for this case. With nullptr no fault is set and the
    // write must succeed.
    int FakePlatform::*knob;
    bool written;
    const char* error;
  } kCases[] = {
      {"written", nullptr, true, ""},
      {"create fails", &FakePlatform::fail_open_at, false,
       "qvault-rebuild: the report R.JSON was not written (R.JSON.tmp: it cannot be created); the "
       "run and its verdict stand\n"},
      {"write fails", &FakePlatform::fail_write_at, false,
       "qvault-rebuild: the report R.JSON was not written (R.JSON.tmp: a write failed); the run "
       "and its verdict stand\n"},
      {"rename fails", &FakePlatform::fail_rename_at, false,
       "qvault-rebuild: the report R.JSON was not written (R.JSON.tmp: it could not be renamed "
       "over the report); the run and its verdict stand\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const FakePlatform::Bytes old = {'o', 'l', 'd'};
    FakePlatform os({{"R.JSON", old}});
    if (c.knob != nullptr) os.*c.knob = 1;
    RunReport report("P.TXT", "R.JSON");
    report.data_file_begin("D.DAT");
    report.index_begin("D.IX", 1, 1);
    // Two key bytes, 0x41 and 0x00, which the report must give as the hex text "4100". The zero
    // byte shows that the key goes by its length and not as a C string.
    const std::uint8_t key[] = {'A', 0};
    report.duplicate_rejected("D.IX", 0, key, 2, 64);
    report.index_done("D.IX", RunEvents::IndexAction::kRebuilt, 3);
    report.run_end(110, 4);
    // Taken before write(), so that the file can be compared with the text the report held at that
    // moment.
    const std::string document = report.document();
    report.write(os);
    EXPECT_EQ(os.errors, c.error);
    EXPECT_EQ(os.files.count("R.JSON.tmp"), 0u);
    const FakePlatform::Bytes& now = os.files.at("R.JSON");
    // After a failed step the old bytes are all there is to check. The checks below are for the
    // case that was written.
    if (!c.written) {
      EXPECT_EQ(now, old);
      continue;
    }
    EXPECT_EQ(std::string(now.begin(), now.end()), document);
    EXPECT_GE(os.sync_calls, 1);
    const nlohmann::json r = nlohmann::json::parse(document);
    EXPECT_EQ(r["verdict"], nlohmann::json::parse(R"({"code": 110, "file": 4})"));
    const nlohmann::json& x = r["data_files"][0]["indexes"][0];
    EXPECT_EQ(x["action"], "rebuilt");
    EXPECT_EQ(x["duplicates_rejected"][0]["record_position"], 64);
    EXPECT_EQ(x["duplicates_rejected"][0]["key_hex"], "4100");
  }
}

}  // namespace
}  // namespace qv
