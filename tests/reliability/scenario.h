// tests/reliability/scenario.h: the reference file set of the fault and crash sweeps, and the
// proofs that a run over it left every file sound.
// Two data files, each with two index files, one of them with two additional members:
//   CUST.DAT  (0)  fixed-length, closed clean; CUST.IDX (1, members 2 and 3) disagrees with its
//                  index line (re-created after the examination), CUSTNAME.IDX (4) is missing.
//   NOTES.DAT (5)  variable-length, left open for update (update_flag 0xFF: rescanned, its old
//                  free-space nodes and its empty record turned into free space, neighbouring free
//                  areas merged, the free-space index built anew); NOTES.IDX (6, members 7 and 8)
//                  and NOTESB.IDX (9) are empty with sound headers: stale, and re-created only
//                  because the data file was rescanned. A run that keeps them has lost every entry.
// The proofs: the run ends with "." in the console; the checker (qvault_check_lib, in process)
// finds nothing; every record that was active at the start is still active with its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/check/checker.h"
#include "tools/enginefile/engine_files.h"

namespace qv::test::reliability {

namespace ef = qv::enginefile;
using Files = std::map<std::string, ef::Bytes>;

inline constexpr const char* kParameterFile = "PARAMS.DAT";

inline ef::ParameterFile reference_parameters() {
  ef::DataFileLine cust = data_file_line(
      0, "CUST.DAT", 32,
      {index_line(1, "CUST.IDX", 6, {{0, 6, 0}}, 0,
                  {
                      // city, upper-cased, with the record position: duplicates allowed
                      member_line(12, {{10, 8, 2}}, 1),
                      // name without duplicates: one name occurs twice and is rejected
                      member_line(10, {{18, 10, 0}}),
                  }),
       index_line(4, "CUSTNAME.IDX", 14, {{18, 10, 0}}, 1)});

  ef::DataFileLine notes = data_file_line(
      5, "NOTES.DAT", 8,
      {index_line(6, "NOTES.IDX", 6, {{0, 6, 0}}, 0,
                  {
                      // the first field of the variable part, with the record position
                      member_line(12, {{0, 8, 4}}, 1),
                      // the second field, upper-cased; a missing field gives blanks
                      member_line(10, {{1, 6, 5}}, 1),
                  }),
       index_line(9, "NOTESB.IDX", 10, {{2, 6, 2}}, 1)});
  notes.extension_size = 512;
  notes.file_mode = 4;

  return parameter_file(4, 2, {cust, notes});
}

inline ef::Bytes cust_record(int i) {
  static const char* const kCities[] = {"berlin", "oslo", "lisbon", "rome", "paris"};
  char id[8];
  std::snprintf(id, sizeof id, "C%05d", i);
  std::string r = id;
  r += "    ";
  std::string city = kCities[i % 5];
  city.resize(8, ' ');
  r += city;
  char name[12];
  // Names 7 and 8 are the same: the member without duplicates rejects one of them.
  std::snprintf(name, sizeof name, "NAME%06d", ((i == 8 ? 7 : i) * 37) % 1000);
  r += name;
  return ef::text_record(r, 32);
}

inline ef::Bytes note_record(int i) {
  char fixed[16];
  std::snprintf(fixed, sizeof fixed, "N%05dxy", (i * 7919) % 100000);
  std::string r = fixed;
  r += "title";
  r += static_cast<char>('a' + i % 26);
  r += '\0';
  if (i % 3 != 0) {  // every third record has no second field
    r += "tag";
    r += static_cast<char>('A' + i % 5);
    r += '\0';
  }
  return ef::Bytes(r.begin(), r.end());
}

// The files as the run finds them; the parameter file included. `last_area_length`, when not 0,
// is the area length of NOTES.DAT's last record (its data end moves with it).
inline Files reference_files_with_last_area(std::uint16_t last_area_length) {
  Files files;
  ef::FixedFile cust;
  cust.header = ef::fixed_data_header(32, 1024);
  for (int i = 0; i < 60; ++i) {
    cust.records.push_back(i % 7 == 3 ? ef::deleted_record(32) : cust_record(i));
  }
  files["CUST.DAT"] = ef::build_fixed_file(cust);

  ef::VariableFile notes;
  notes.header = ef::variable_data_header(256, 8, 512);
  notes.header.set_update_flag(0xFF);
  for (int i = 0; i < 40; ++i) {
    if (i == 5) {
      // A free area, an old free-space index node and an empty record: one free area after the
      // rescan.
      notes.areas.push_back(ef::free_area(30));
      notes.areas.push_back(ef::node_area(256));
      notes.areas.push_back(ef::raw_area(kMarkActive, 20, 0));
    }
    if (i == 12) notes.areas.push_back(ef::node_area(256));  // between two records
    if (i == 20) notes.areas.push_back(ef::free_area(100));
    const std::uint16_t area_length = i == 39 && last_area_length != 0 ? last_area_length
                                      : i % 4 == 0                     ? 40
                                                                       : 0;
    notes.areas.push_back(ef::record_area(note_record(i), area_length));
  }
  notes.fill_bytes = 300;  // an extension's 0xFF fill behind the last area
  files["NOTES.DAT"] = ef::build_variable_file(notes);

  // Stale: its host key is 8 bytes long, the index line says 6.
  files["CUST.IDX"] =
      ef::build_empty_index_file({256, {8, 0, 0}, {{12, 0, 1}, {10, 0, 0}}, 512, 0});
  // Sound headers, no entries.
  files["NOTES.IDX"] =
      ef::build_empty_index_file({256, {6, 0, 0}, {{12, 0, 1}, {10, 0, 1}}, 512, 0});
  files["NOTESB.IDX"] = ef::build_empty_index_file({256, {10, 0, 1}, {}, 512, 0});

  files[kParameterFile] = parameter_bytes(reference_parameters());
  return files;
}

inline Files reference_files() { return reference_files_with_last_area(0); }

// What a run over a sound set prints between the preamble and the verdict: every file kept.
inline std::string kept_walk() {
  return kept_data_file("CUST.DAT") + kept_index_file("CUST.IDX") +
         kept_index_file("CUSTNAME.IDX") + kept_data_file("NOTES.DAT") +
         kept_index_file("NOTES.IDX") + kept_index_file("NOTESB.IDX");
}

// The records of the data files that are active: fixed-length slots whose first byte is not
// 0xFF, and variable-length areas marked 0xFAFA with a used length above 0. By file, by record
// position: the mark (variable-length) and the record's bytes.
struct ActiveRecord {
  RecordMark mark{};
  ef::Bytes bytes;
  bool operator==(const ActiveRecord& o) const {
    return mark.mark == o.mark.mark && mark.area_length == o.mark.area_length &&
           mark.used_length == o.mark.used_length && bytes == o.bytes;
  }
};
using ActiveRecords = std::map<std::string, std::map<std::uint32_t, ActiveRecord>>;

inline ActiveRecords active_records(const Files& files) {
  ActiveRecords out;
  if (auto it = files.find("CUST.DAT"); it != files.end()) {
    const ef::Bytes& f = it->second;
    const std::uint16_t length = ef::header_at(f).record_length();
    const std::uint32_t first = ef::first_slot(length);
    std::uint32_t p = first;
    for (const ef::Bytes& r : ef::fixed_records(f)) {
      if (!r.empty() && r[0] != 0xFF) out["CUST.DAT"][p] = ActiveRecord{{}, r};
      p += length;
    }
  }
  if (auto it = files.find("NOTES.DAT"); it != files.end()) {
    const ef::Bytes& f = it->second;
    for (const ef::AreaAt& a : ef::variable_areas(f).areas) {
      if (a.mark.mark == kMarkActive && a.mark.used_length != 0) {
        out["NOTES.DAT"][a.position] = ActiveRecord{a.mark, ef::variable_record(f, a.position)};
      }
    }
  }
  return out;
}

// Every record of `before` is in `after` at the same position, unchanged. Records may only have
// been added to `after` by nothing: the run adds none, so the two must be equal.
inline ::testing::AssertionResult same_active_records(const ActiveRecords& before,
                                                      const ActiveRecords& after) {
  for (const auto& [file, records] : before) {
    auto found = after.find(file);
    for (const auto& [position, record] : records) {
      if (found == after.end() || found->second.count(position) == 0) {
        return ::testing::AssertionFailure()
               << file << ": the record at " << position << " is no longer active";
      }
      if (!(found->second.at(position) == record)) {
        return ::testing::AssertionFailure()
               << file << ": the record at " << position << " has changed";
      }
    }
    if (found != after.end() && found->second.size() != records.size()) {
      return ::testing::AssertionFailure() << file << ": " << found->second.size()
                                           << " active records, " << records.size() << " before";
    }
  }
  return ::testing::AssertionSuccess();
}

// The checker's findings as text (empty when the files are consistent).
inline std::string check_findings(const Files& files) {
  FakePlatform os(files);
  const check::Report report = check::run_check(os, kParameterFile);
  if (report.status == check::kStatusConsistent) return "";
  if (report.status == check::kStatusCannotCheck) return "cannot check: " + report.error;
  return check::render_text(report, false);
}

// The run's output after the preamble, or the whole output when the preamble is missing.
inline std::string walk_of(const std::string& console) {
  const std::string preamble = run_preamble(kParameterFile);
  if (console.compare(0, preamble.size(), preamble) != 0) return console;
  return console.substr(preamble.size());
}

// The names a run may leave behind: the parameter file and the files it names, and the marker
// of an unfinished run.
inline std::set<std::string> named_files() {
  return {kParameterFile, "CUST.DAT",  "CUST.IDX",  "CUSTNAME.IDX",
          "NOTES.DAT",    "NOTES.IDX", "NOTESB.IDX"};
}
inline std::string marker_name() { return std::string(kParameterFile) + ".rebuilding"; }

inline ::testing::AssertionResult only_named_files(const Files& files, bool marker_allowed) {
  std::set<std::string> allowed = named_files();
  if (marker_allowed) allowed.insert(marker_name());
  for (const auto& [name, bytes] : files) {
    if (allowed.count(name) == 0) return ::testing::AssertionFailure() << "a file " << name;
  }
  return ::testing::AssertionSuccess();
}

inline constexpr std::string_view kEndOfRebuild = "\n\nEnd Of Rebuild";

// What a run printed after the preamble and before "\n\nEnd Of Rebuild", and the verdict from
// there on ("" when the run never got there).
struct Transcript {
  std::string walk;
  std::string verdict;
};
inline Transcript transcript_of(const std::string& console) {
  const std::string body = walk_of(console);
  const std::size_t at = body.rfind(kEndOfRebuild);
  if (at == std::string::npos) return {body, ""};
  return {body.substr(0, at), body.substr(at)};
}

// Runs the rebuild over `left` (what an earlier run left) to its end and proves the result: the
// verdict is ".", the checker finds nothing, every record of `original` is active and unchanged,
// only the named files exist (no marker), and a further run keeps every file as it is.
inline ::testing::AssertionResult recovers(const Files& left, const ActiveRecords& original) {
  FakePlatform os(left);
  const InProcessResult r = run_in_process(os, {kParameterFile});
  const Transcript t = transcript_of(os.console);
  if (!r.exited || t.verdict != run_verdict()) {
    return ::testing::AssertionFailure() << "the next run did not end with \".\":\n"
                                         << t.walk << t.verdict;
  }
  if (const std::string findings = check_findings(os.files); !findings.empty()) {
    return ::testing::AssertionFailure() << "after the next run:\n" << t.walk << "\n" << findings;
  }
  if (auto same = same_active_records(original, active_records(os.files)); !same) return same;
  if (auto named = only_named_files(os.files, false); !named) return named;
  FakePlatform again(os.files);
  (void)run_in_process(again, {kParameterFile});
  if (walk_of(again.console) != kept_walk() + run_verdict()) {
    return ::testing::AssertionFailure() << "a run after the repair changed something:\n"
                                         << walk_of(again.console);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qv::test::reliability
