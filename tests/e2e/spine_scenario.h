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

inline ef::ParameterFile sound_parameters() {
  ef::ParameterFile p;
  p.start.buffer_count = 6;
  p.start.node_sectors = 2;

  ef::DataFileLine cust;
  cust.number = 2;
  cust.name = "CUST.DAT";
  cust.record_length = 64;
  cust.extension_size = 1024;
  ef::IndexLine by_id;
  by_id.key_number = 0;
  by_id.name = "CUST.IDX";
  by_id.key_length = 10;
  by_id.duplicate_flag = 1;
  by_id.segments = {{0, 4, 0}, {10, 2, 0}};
  ef::MemberLine by_city;
  by_city.key_length = 8;
  by_city.segments = {{20, 8, 2}};
  by_id.members = {by_city};
  ef::IndexLine by_name;
  by_name.key_number = 3;
  by_name.name = "CUSTNAME.IDX";
  by_name.key_length = 12;
  by_name.segments = {{20, 12, 2}};
  cust.indexes = {by_id, by_name};

  ef::DataFileLine notes;
  notes.number = 4;
  notes.name = "NOTES.DAT";
  notes.record_length = 10;
  notes.file_mode = 4;
  ef::IndexLine by_code;
  by_code.key_number = 5;
  by_code.name = "NOTES.IDX";
  by_code.key_length = 6;
  by_code.segments = {{0, 6, 0}};
  notes.indexes = {by_code};

  p.data_files = {cust, notes};
  return p;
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
    const std::string text = ef::parameter_text(sound_parameters());
    os.files["PARAM.DAT"] = ef::Bytes(text.begin(), text.end());
    bool completed = true;
    for (int run = 0; run < 2; ++run) {
      os.console.clear();
      char program[] = "qvault-rebuild";
      char parameter_file[] = "PARAM.DAT";
      char* argv[] = {program, parameter_file, nullptr};
      try {
        rebuild_main(os, 2, argv);
      } catch (const test::ProgramExit&) {
      }
      completed = completed && os.console.ends_with("\n\nEnd Of Rebuild.\n");
    }
    if (completed) {
      for (const char* name : kIndexNames) files[name] = os.files[name];
    }
    return files;
  }();
  return set;
}

// What the run prints for a data file and an index file that need nothing.
inline std::string clean_data_file(const std::string& name) {
  return "\n\nExamining data file " + name + ".\n\nNo data file rebuild necessary.";
}
inline std::string kept_index_file(const std::string& name) {
  return "\n\nExamining index file " + name + ".\nNo index file rebuild necessary.";
}

// The whole walk of the sound set, between the preamble and the verdict.
inline std::string sound_walk() {
  return clean_data_file("CUST.DAT") + kept_index_file("CUST.IDX") +
         kept_index_file("CUSTNAME.IDX") + clean_data_file("NOTES.DAT") +
         kept_index_file("NOTES.IDX");
}

}  // namespace qv::test::spine
