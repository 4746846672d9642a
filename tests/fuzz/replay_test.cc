// tests/fuzz/replay_test.cc: every entry of every fuzz corpus (fuzz/corpus/<target>/), seeds and
// the regression inputs of past finds alike, run through its fuzz target in the ordinary build.
// The targets are the very functions libFuzzer runs (fuzz/*_fuzz.cc, compiled into this test);
// a broken property is reported with the entry's name, and the next entry still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check_fuzz.cc"
#include "fuzz/fuzz_support.cc"
#include "fuzz/open_index_fuzz.cc"
#include "fuzz/param_file_fuzz.cc"
#include "fuzz/rebuild_run_fuzz.cc"
#include "fuzz/salvage_fuzz.cc"

namespace qv::fuzz {
namespace {

struct Target {
  const char* name;
  void (*one_input)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
    {"param_file", param_file_one_input},
    {"rebuild_run", rebuild_run_one_input},
    {"open_index", open_index_one_input},
    {"check", check_one_input},
    {"salvage", salvage_one_input},
};

std::vector<std::filesystem::path> corpus_of(const char* target) {
  std::vector<std::filesystem::path> entries;
  const std::filesystem::path dir =
      std::filesystem::path(QVAULT_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class Replay : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override { set_failure_handler(throw_property_failure); }
  void TearDown() override { set_failure_handler(nullptr); }
};

TEST_P(Replay, EveryCorpusEntryKeepsItsProperties) {
  const Target& target = GetParam();
  const std::vector<std::filesystem::path> entries = corpus_of(target.name);
  ASSERT_FALSE(entries.empty()) << "no corpus for " << target.name;
  for (const std::filesystem::path& path : entries) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    try {
      target.one_input(bytes.data(), bytes.size());
    } catch (const PropertyFailure& failure) {
      ADD_FAILURE() << failure.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qv::fuzz
