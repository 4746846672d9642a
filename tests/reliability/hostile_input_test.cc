// Hostile input: parameter files cut short or garbled, headers with impossible figures, truncated
// data and index files, marks whose lengths run past their area or the file, names that are too
// long or that name the wrong file. Each run must end with the error the rebuild names for it (or
// a clear refusal), never crash or hang, and write nothing but the files its parameter file
// names; a run that ends with "." must have left every file consistent. The sanitizer build runs
// the same cases and catches any read or write out of bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

constexpr const char* kBystander = "BYSTANDER.DAT";
const ef::Bytes kBystanderBytes = {0x61, 0x00, 0xFF, 0x63};
constexpr const char* kKminStop = "\n\nKey length too long for node size. (KMIN_ERR)";

// The reference set after one complete run: every file sound, every header clean. The cases
// damage it; `left_open` puts update_flag 0xFF on a data file, as an interrupted update would.
const Files& repaired_files() {
  static const Files files = [] {
    FakePlatform os(reference_files());
    (void)run_in_process(os, {kParameterFile});
    return os.files;
  }();
  return files;
}

FileHeader header(const Files& f, const char* name, std::size_t offset = 0) {
  return ef::header_at(f.at(name), offset);
}
void put(Files& f, const char* name, const FileHeader& h, std::size_t offset = 0) {
  ef::put_header(f[name], h, offset);
}
void left_open(Files& f, const char* name) {
  FileHeader h = header(f, name);
  h.set_update_flag(0xFF);
  put(f, name, h);
}
// The n-th area of NOTES.DAT (from 0; negative counts from the last).
ef::AreaAt note_area(const Files& f, int n) {
  const ef::AreaWalk walk = ef::variable_areas(f.at("NOTES.DAT"));
  const int count = static_cast<int>(walk.areas.size());
  return walk.areas.at(static_cast<std::size_t>(n < 0 ? count + n : n));
}
void set_mark(Files& f, const ef::AreaAt& a, const RecordMark& m) {
  ef::Bytes& b = f["NOTES.DAT"];
  std::uint8_t bytes[kRecordMarkSize];
  encode_record_mark(m, bytes);
  for (std::size_t i = 0; i < kRecordMarkSize; ++i) b[a.position - kRecordMarkSize + i] = bytes[i];
}

using Change = std::function<void(Files&, ef::ParameterLines&)>;

// Lines of the reference parameter file (ef::parameter_lines order).
constexpr std::size_t kStartLine = 0;
constexpr std::size_t kCustLine = 1;
constexpr std::size_t kCustIndexLine = 2;
constexpr std::size_t kNotesLine = 10;
constexpr std::size_t kNotesIndexLine = 11;
constexpr std::size_t kNotesMember1Line = 13;
constexpr std::size_t kNotesMember2Line = 15;
constexpr std::size_t kNotesBLine = 17;

constexpr int kStop = -1;  // the KMIN_ERR stop: no verdict

struct DamageCase {
  const char* what;
  Change change;
  int code;  // the verdict's error code (0: "."), or kStop
  int file;
  bool repaired;  // a run that ends with "." leaves every file consistent
};

const DamageCase kDamageCases[] = {
    // Data file headers with impossible figures, in files left open: the rescan puts them right.
    {"record length 0 in the header",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_record_length(0);
       put(f, "CUST.DAT", h);
       left_open(f, "CUST.DAT");
     },
     0, 0, true},
    {"ends past 2 GiB and below the data",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_logical_end(0xFFFFFFF0u);
       h.set_physical_end(5);
       put(f, "CUST.DAT", h);
       left_open(f, "CUST.DAT");
     },
     0, 0, true},
    {"negative active count and a chain into nowhere",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_active_count(-5);
       h.set_delete_chain(0xFFFFFFF0u);
       put(f, "CUST.DAT", h);
       left_open(f, "CUST.DAT");
     },
     0, 0, true},
    // A closed data file whose header claims to be an index with 31 members: corrected, kept.
    {"a data file header claiming 31 members",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_file_type(1);
       h.set_member_count(31);
       put(f, "CUST.DAT", h);
     },
     0, 0, true},
    {"stamp 5",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_header_version(5);
       put(f, "CUST.DAT", h);
     },
     0, 0, true},
    {"stamp 95 on the variable-length file",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_header_version(95);
       put(f, "NOTES.DAT", h);
     },
     0, 0, true},
    // Below stamp 80 a header carries no mode: the variable-length file reads as fixed-length.
    {"stamp 79 on the variable-length file",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_header_version(79);
       put(f, "NOTES.DAT", h);
     },
     FILE_FORMAT_ERR, 5, false},
    {"free-space nodes larger than the pool's",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_node_size(0x8000);
       put(f, "NOTES.DAT", h);
       left_open(f, "NOTES.DAT");
     },
     NODE_SIZE_ERR, 5, false},
    {"free-space nodes of 13 bytes",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_node_size(13);
       put(f, "NOTES.DAT", h);
       left_open(f, "NOTES.DAT");
     },
     NODE_SIZE_ERR, 5, false},
    {"free-space nodes of 32 bytes",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_node_size(32);
       put(f, "NOTES.DAT", h);
       left_open(f, "NOTES.DAT");
     },
     kStop, 0, false},
    // The areas begin at 256; a node size of 128 puts the first mark inside the header area.
    {"free-space node size that misplaces the first mark",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_node_size(128);
       put(f, "NOTES.DAT", h);
       left_open(f, "NOTES.DAT");
     },
     BAD_MARK_ERR, 5, false},

    // Closed data file headers with a field that the key load's open refuses (a node size
    // beyond the pool's, a key length above 32, a key type of 2 or 3), each with an index to
    // load: a fixed-length file does not use them and gets 0; a variable-length file's key
    // length and key type are its free-space index's, which the rescan builds anew.
    {"a clean fixed-length header with key length 40",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_key_length(40);
       put(f, "CUST.DAT", h);
       f.erase("CUSTNAME.IDX");
     },
     0, 0, true},
    {"a clean fixed-length header with key type 2",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_key_type(2);
       put(f, "CUST.DAT", h);
       f.erase("CUSTNAME.IDX");
     },
     0, 0, true},
    {"a clean fixed-length header with a node size above the pool's",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.DAT");
       h.set_node_size(0x8000);
       put(f, "CUST.DAT", h);
       f.erase("CUSTNAME.IDX");
     },
     0, 0, true},
    {"a clean variable-length header with free-space key length 40",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_key_length(40);
       put(f, "NOTES.DAT", h);
     },
     0, 0, true},
    {"a clean variable-length header with free-space key type 3",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_key_type(3);
       put(f, "NOTES.DAT", h);
     },
     0, 0, true},
    // The areas begin behind the node size: no run may change it (qvault-check names the remedy).
    {"a clean variable-length header with free-space nodes larger than the pool's",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "NOTES.DAT");
       h.set_node_size(0x8000);
       put(f, "NOTES.DAT", h);
       f.erase("NOTES.IDX");
     },
     NODE_SIZE_ERR, 5, false},

    // Truncated data files.
    {"fixed-length file cut inside its header",
     [](Files& f, ef::ParameterLines&) { f["CUST.DAT"].resize(10); }, READ_FAILED_ERR, 0, false},
    {"fixed-length file empty", [](Files& f, ef::ParameterLines&) { f["CUST.DAT"].clear(); },
     READ_FAILED_ERR, 0, false},
    {"fixed-length file cut inside a record, left open",
     [](Files& f, ef::ParameterLines&) {
       f["CUST.DAT"].resize(1000);
       left_open(f, "CUST.DAT");
     },
     0, 0, true},
    // Closed clean, so not rescanned: the key load meets the end of the file.
    {"fixed-length file cut inside a record, an index missing",
     [](Files& f, ef::ParameterLines&) {
       f["CUST.DAT"].resize(1000);
       f.erase("CUSTNAME.IDX");
     },
     READ_FAILED_ERR, 0, false},
    {"variable-length file cut inside an area, left open",
     [](Files& f, ef::ParameterLines&) {
       f["NOTES.DAT"].resize(1000);
       left_open(f, "NOTES.DAT");
     },
     0, 0, true},
    {"variable-length file cut inside its header area, left open",
     [](Files& f, ef::ParameterLines&) {
       f["NOTES.DAT"].resize(100);
       left_open(f, "NOTES.DAT");
     },
     0, 0, true},

    // Marks whose lengths run past their area or the file.
    // The file as the application left it: records to the end, then an extension's fill. The
    // file may end inside its last area; the record in it is whole.
    {"the last record's area runs past the end of the file",
     [](Files& f, ef::ParameterLines&) {
       f["NOTES.DAT"] = reference_files().at("NOTES.DAT");
       const ef::AreaAt a = note_area(f, -1);
       ASSERT_EQ(a.mark.mark, kMarkActive);
       set_mark(f, a, {kMarkActive, 0x7FFF, a.mark.used_length});
     },
     0, 0, true},
    // A repaired file ends with the nodes of its free-space index: a node of another length is
    // no node of this file.
    {"the last free-space node's area runs past the end of the file",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, -1);
       ASSERT_EQ(a.mark.mark, kMarkNode);
       set_mark(f, a, {kMarkNode, 0x7FFF, a.mark.used_length});
       left_open(f, "NOTES.DAT");
     },
     NODE_SIZE_ERR, 5, false},
    // A closed file cut inside its last record: the key load refuses the record before it reads
    // a byte of it, as for a record longer than its area.
    {"a clean file cut inside its last record",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, -1);
       std::size_t at = f["NOTES.DAT"].size();
       for (const ef::AreaAt& b : ef::variable_areas(f.at("NOTES.DAT")).areas) {
         if (b.mark.mark == kMarkActive) at = b.position + b.mark.used_length - 1;
       }
       ASSERT_EQ(a.mark.mark, kMarkNode);
       f["NOTES.DAT"].resize(at);
       f.erase("NOTES.IDX");
     },
     BAD_MARK_ERR, 5, false},
    {"a record longer than its area",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, 1);
       set_mark(f, a, {kMarkActive, a.mark.area_length, 200});
       left_open(f, "NOTES.DAT");
     },
     BAD_MARK_ERR, 5, false},
    {"the last record longer than the file",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, -1);
       set_mark(f, a, {kMarkActive, a.mark.area_length, 0xFFFF});
       left_open(f, "NOTES.DAT");
     },
     BAD_MARK_ERR, 5, false},
    {"a mark of no known kind amid the records",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, 10);
       set_mark(f, a, {0x12FA, a.mark.area_length, a.mark.used_length});
       left_open(f, "NOTES.DAT");
     },
     BAD_MARK_ERR, 5, false},
    {"an active area of length 0",
     [](Files& f, ef::ParameterLines&) {
       const ef::AreaAt a = note_area(f, 3);
       set_mark(f, a, {kMarkActive, 0, a.mark.used_length});
       left_open(f, "NOTES.DAT");
     },
     BAD_MARK_ERR, 5, false},

    // Index files with damaged headers are re-created.
    {"a member header of garbage",
     [](Files& f, ef::ParameterLines&) {
       ef::Bytes& b = f["CUST.IDX"];
       for (std::size_t i = 64; i < 128; ++i) b[i] = static_cast<std::uint8_t>(i * 37);
     },
     0, 0, true},
    {"a member header with key type 2",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.IDX", 64);
       h.set_key_type(2);
       put(f, "CUST.IDX", h, 64);
     },
     0, 0, true},
    {"an index file cut after its host header",
     [](Files& f, ef::ParameterLines&) { f["CUST.IDX"].resize(100); }, 0, 0, true},
    {"an index file empty", [](Files& f, ef::ParameterLines&) { f["CUST.IDX"].clear(); }, 0, 0,
     true},
    {"a host header claiming 31 members",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.IDX");
       h.set_member_count(31);
       put(f, "CUST.IDX", h);
     },
     0, 0, true},
    {"a host header with member count -1",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUST.IDX");
       h.set_member_count(-1);
       put(f, "CUST.IDX", h);
     },
     0, 0, true},
    {"a host header with key length 200",
     [](Files& f, ef::ParameterLines&) {
       FileHeader h = header(f, "CUSTNAME.IDX");
       h.set_key_length(200);
       put(f, "CUSTNAME.IDX", h);
     },
     0, 0, true},

    // Names that are too long, or that name a file that is not what the line says.
    {"a data file name of 300 characters",
     [](Files&, ef::ParameterLines& l) { l[kCustLine][1] = std::string(300, 'X'); }, DATA_LINE_ERR,
     0, false},
    {"an index file name of 32 characters",
     [](Files&, ef::ParameterLines& l) { l[kCustIndexLine][1] = std::string(32, 'X'); },
     INDEX_LINE_ERR, 0, false},
    {"a fixed-length record length of 0",
     [](Files&, ef::ParameterLines& l) { l[kCustLine][2] = "0"; }, DATA_LINE_ERR, 0, false},
    {"a segment past the end of the fixed-length record",
     [](Files&, ef::ParameterLines& l) { l[kCustIndexLine + 1][0] = "30"; }, SEGMENT_LINE_ERR, 1,
     false},
    {"a record length beyond 16 bits",
     [](Files&, ef::ParameterLines& l) { l[kCustLine][2] = "99999999999999999999"; }, DATA_LINE_ERR,
     0, false},
    {"a data file named like the parameter file",
     [](Files&, ef::ParameterLines& l) { l[kCustLine][1] = kParameterFile; }, OPEN_FAILED_ERR, 0,
     false},
    {"a data file named like the run's marker",
     [](Files&, ef::ParameterLines& l) { l[kCustLine][1] = marker_name(); }, OPEN_FAILED_ERR, 0,
     false},
    {"an index file named like the parameter file",
     [](Files&, ef::ParameterLines& l) { l[kCustIndexLine][1] = kParameterFile; }, FILE_EXISTS_ERR,
     1, false},
    {"an index file named like the run's marker",
     [](Files&, ef::ParameterLines& l) { l[kCustIndexLine][1] = marker_name(); }, FILE_EXISTS_ERR,
     1, false},
    {"an index file named like a data file",
     [](Files&, ef::ParameterLines& l) { l[kCustIndexLine][1] = "NOTES.DAT"; }, FILE_EXISTS_ERR, 1,
     false},
    // 40 file numbers, and an index at 38 whose members would be 39 and 40: the index file
    // cannot be opened or created there (22, its key number), so no member line is ever read.
    {"members past the last file number",
     [](Files&, ef::ParameterLines& l) {
       l[kStartLine][1] = "38";
       l[kNotesIndexLine][0] = "38";
       l[kNotesMember1Line][0] = "39";
       l[kNotesMember2Line][0] = "40";
       l[kNotesBLine][0] = "37";
     },
     FILE_NUMBER_RANGE_ERR, 38, false},
};

struct Outcome {
  std::string walk;
  std::string verdict;
  Files files;
};

Outcome run_over(const Files& files) {
  FakePlatform os(files);
  const InProcessResult r = run_in_process(os, {kParameterFile});
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(r.crashed);
  EXPECT_EQ(r.exit_status, 0);
  const Transcript t = transcript_of(os.console);
  return {t.walk, t.verdict, os.files};
}

// The files of a case: the repaired set, changed, with the parameter file rendered from its
// (changed) lines and a file the parameter file does not name.
Files case_files(const Change& change) {
  Files files = repaired_files();
  ef::ParameterLines lines = ef::parameter_lines(reference_parameters());
  change(files, lines);
  const std::string text = ef::render(lines);
  files[kParameterFile] = ef::Bytes(text.begin(), text.end());
  files[kBystander] = kBystanderBytes;
  return files;
}

// Nothing but the named files (and the marker) may have been created, and the bystander and the
// parameter file are as they were.
void expect_only_named_files_written(const Files& before, const Files& after) {
  for (const auto& [name, bytes] : after) {
    if (before.count(name) == 0) {
      EXPECT_TRUE(named_files().count(name) != 0 || name == marker_name()) << "created " << name;
    }
  }
  ASSERT_EQ(after.count(kBystander), 1u);
  EXPECT_EQ(after.at(kBystander), kBystanderBytes);
  EXPECT_EQ(after.at(kParameterFile), before.at(kParameterFile));
}

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, EndsWithItsVerdictAndWritesOnlyNamedFiles) {
  const DamageCase& c = GetParam();
  const Files before = case_files(c.change);
  const Outcome got = run_over(before);
  if (c.code == kStop) {
    EXPECT_EQ(got.verdict, "");
    EXPECT_TRUE(got.walk.ends_with(kKminStop)) << got.walk;
  } else {
    EXPECT_EQ(got.verdict, run_verdict(c.code, c.file)) << got.walk;
  }
  expect_only_named_files_written(before, got.files);
  if (c.repaired) {
    Files checked = got.files;
    checked.erase(kBystander);
    EXPECT_EQ(check_findings(checked), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Damage, ::testing::ValuesIn(kDamageCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    const char ch = *p;
    name +=
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_';
  }
  return name;
});

// A data file that cannot be read to its end stops the run; the next run finds the marker,
// rescans it and rebuilds every index from what it holds.
TEST(Damage, TheNextRunRepairsWhatAStoppedRunLeft) {
  const Files before = case_files([](Files& f, ef::ParameterLines&) {
    f["CUST.DAT"].resize(1000);
    f.erase("CUSTNAME.IDX");
  });
  const Outcome first = run_over(before);
  ASSERT_EQ(first.verdict, run_verdict(READ_FAILED_ERR, 0));
  ASSERT_EQ(first.files.count(marker_name()), 1u);
  const Outcome next = run_over(first.files);
  EXPECT_EQ(next.verdict, run_verdict()) << next.walk;
  Files checked = next.files;
  checked.erase(kBystander);
  EXPECT_EQ(check_findings(checked), "");
  EXPECT_EQ(next.files.count(marker_name()), 0u);
}

// The parameter file cut after every one of its fields: each cut is refused with the code for an
// incomplete line of the kind it falls in, and nothing but the named files is written.
TEST(ParameterFile, CutAfterEveryField) {
  const ef::ParameterLines lines = ef::parameter_lines(reference_parameters());
  // The kind of each line, by the number of its fields.
  auto incomplete_code = [](std::size_t fields) -> int {
    switch (fields) {
      case 4:
        return START_LINE_ERR;
      case 6:
        return DATA_LINE_ERR;
      case 11:
        return INDEX_LINE_ERR;
      case 7:
        return MEMBER_LINE_ERR;
      case 3:
        return SEGMENT_LINE_ERR;
    }
    return -1;
  };
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size();
  for (std::size_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " fields");
    ef::ParameterLines kept;
    std::size_t left = cut;
    int want = -1;
    for (const auto& line : lines) {
      if (left >= line.size()) {
        kept.push_back(line);
        left -= line.size();
        continue;
      }
      want = incomplete_code(line.size());
      kept.emplace_back(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(left));
      break;
    }
    Files files = repaired_files();
    const std::string text = ef::render(kept);
    files[kParameterFile] = ef::Bytes(text.begin(), text.end());
    files[kBystander] = kBystanderBytes;
    const Outcome got = run_over(files);
    const std::string prefix = "\n\nEnd Of Rebuild - Error Code " + std::to_string(want) + "  ";
    EXPECT_EQ(got.verdict.compare(0, prefix.size(), prefix), 0) << got.verdict;
    expect_only_named_files_written(files, got.files);
  }
}

// Bytes that are no parameter file at all.
TEST(ParameterFile, GarbageIsRefusedAsAnIncompleteStartUpLine) {
  const std::vector<std::string> kTexts = {"",
                                           std::string("\x01\xff\x00\x80", 4),
                                           "6 4 two 2",
                                           "-",
                                           std::string(5000, '9'),
                                           std::string(100000, ' ')};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 20));
    Files files = repaired_files();
    files[kParameterFile] = ef::Bytes(text.begin(), text.end());
    const Outcome got = run_over(files);
    EXPECT_EQ(got.verdict, run_verdict(START_LINE_ERR, 0));
    files.erase(kParameterFile);
    Files left = got.files;
    left.erase(kParameterFile);
    EXPECT_EQ(left, files);
  }
}

}  // namespace
}  // namespace qv::test::reliability
