// tests/e2e/spine_scenario.h: the small sound set of tools/fixtures/spine_set.h made whole for the
// driver and end-to-end tests: its data files and the three index files, one of them with an
// additional member, all clean, agreeing with the parameter file and with each other (every
// index holds exactly its records' keys), so that a run examines every file and keeps all of
// them. Tests break one line at a time and compare the output.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rebuild/entry_point.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tools/fixtures/spine_set.h"

namespace qv::test::spine {

namespace ef = qv::enginefile;

inline constexpr const char* kIndexNames[] = {"CUST.IDX", "CUSTNAME.IDX", "NOTES.IDX"};

// The whole set. Its index files are made by the rebuild itself, in process, from the data files
// alone: the first run finds each index missing, so it creates and loads it (and its member); a
// second run keeps them all and stores the index lines' file mode in their headers (the member
// step had left mode 2 in CUST.IDX), which leaves the set as every later run finds it. Made once
// and copied from then on. Should a run fail, the set lacks its index files, and every test of
// the set fails on it.
inline std::map<std::string, ef::Bytes> sound_files() {
  static const std::map<std::string, ef::Bytes> set = [] {
    std::map<std::string, ef::Bytes> files = sound_data_files();
    test::FakePlatform os(files);
    os.files["PARAM.DAT"] = parameter_bytes(sound_parameters());
    bool completed = true;
    for (int run = 0; run < 2; ++run) {
      os.console.clear();
      (void)run_in_process(os, {"PARAM.DAT"});
      completed = completed && os.console.ends_with("\n\nEnd Of Rebuild.\n");
    }
    if (completed) {
      for (const char* name : kIndexNames) files[name] = os.files[name];
    }
    return files;
  }();
  return set;
}

// The whole walk of the sound set, between the preamble and the verdict.
inline std::string sound_walk() {
  return kept_data_file("CUST.DAT") + kept_index_file("CUST.IDX") +
         kept_index_file("CUSTNAME.IDX") + kept_data_file("NOTES.DAT") +
         kept_index_file("NOTES.IDX");
}

}  // namespace qv::test::spine
