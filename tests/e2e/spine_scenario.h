// tests/e2e/spine_scenario.h: a small sound set for the driver and end-to-end tests: two data
// files (one fixed-length, one variable-length) with three index files, one of them with an
// additional member, all clean, agreeing with the parameter file and with each other (every
// index holds exactly its records' keys), so that a run examines every file and keeps all of
// them. Tests break one line at a time and compare the output.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rebuild/entry_point.h"
#include "tests/support/fake_platform.h"
#include "tests/support/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv::test::spine {

namespace ef = qv::enginefile;

// File numbers: CUST.DAT 2 (keys: CUST.IDX 0 with member 1, CUSTNAME.IDX 3), NOTES.DAT 4
// (key: NOTES.IDX 5). Six file numbers; nodes of 256 bytes.
// Lines in reading order (ef::parameter_lines):
inline constexpr int kStartLine = 0;
inline constexpr int kCustLine = 1;
inline constexpr int kCustIndexLine = 2;   // then its segments at 3 and 4
inline constexpr int kCustMemberLine = 5;  // then its segment at 6
inline constexpr int kCustNameLine = 7;    // then its segment at 8
inline constexpr int kNotesLine = 9;
inline constexpr int kNotesIndexLine = 10;  // then its segment at 11

// CUST.DAT with its two index files: CUST.IDX (id and branch, then the record position; member:
// the city, upper-cased) and CUSTNAME.IDX (the name, upper-cased). The fuzz targets' set starts
// from the same line.
inline ef::DataFileLine cust_line() {
  return data_file_line(
      2, "CUST.DAT", 64,
      {index_line(0, "CUST.IDX", 10, {{0, 4, 0}, {10, 2, 0}}, 1, {member_line(8, {{20, 8, 2}})}),
       index_line(3, "CUSTNAME.IDX", 12, {{20, 12, 2}})});
}

inline ef::ParameterFile sound_parameters() {
  ef::DataFileLine notes =
      data_file_line(4, "NOTES.DAT", 10, {index_line(5, "NOTES.IDX", 6, {{0, 6, 0}})});
  notes.file_mode = 4;
  return parameter_file(6, 2, {cust_line(), notes});
}

// The data files of the set: CUST.DAT with three active records and one deleted record,
// NOTES.DAT with two records and no free area.
inline std::map<std::string, ef::Bytes> sound_data_files() {
  std::map<std::string, ef::Bytes> files;
  ef::FixedFile cust;
  cust.header = ef::fixed_data_header(64, 1024);
  cust.records = {ef::text_record("0001  01  BERLIN  MEYER", 64),
                  ef::text_record("0002  07  OSLO    HANSEN", 64), ef::deleted_record(64),
                  ef::text_record("0003  02  LISBON  COSTA", 64)};
  files["CUST.DAT"] = ef::build_fixed_file(cust);

  ef::VariableFile notes;
  notes.header = ef::variable_data_header(256, 10, 1024);
  // A fixed part of 10 bytes, then one zero-terminated field.
  notes.areas = {ef::record_area(std::string_view("A00001    first note\0", 21)),
                 ef::record_area(std::string_view("B00002    second note\0", 22), 40)};
  files["NOTES.DAT"] = ef::build_variable_file(notes);
  return files;
}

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
