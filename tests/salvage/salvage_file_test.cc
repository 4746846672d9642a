// tests/salvage/salvage_file_test.cc: the salvage of one data file on small files whose damage
// is placed by hand: where the walk resumes after damaged marks (and that mark-like bytes inside
// a record do not make it resume early), records cut off at the end, fill, unreadable sectors in
// records, marks and headers, fixed-length slots, the new header, the lost-and-found pieces, and
// a failed write of the output.
#include <gtest/gtest.h>

#include <set>

#include "tests/salvage/salvage_fixture.h"

namespace qv::salvage::test {
namespace {

using enginefile::Area;
using qv::test::FakePlatform;
using qv::test::UnreadablePlatform;

constexpr std::uint16_t kNodeSize = 256;
constexpr std::uint32_t kFirstMark = kNodeSize;

// A record of `length` bytes: `seed`-dependent letters, so that records differ.
Bytes letters(std::size_t length, int seed) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed) % 26);
  return b;
}

void put_mark(Bytes& at, std::size_t offset, std::uint16_t mark, std::uint16_t area,
              std::uint16_t used) {
  encode_record_mark(RecordMark{mark, area, used}, at.data() + offset);
}

struct Layout {
  Bytes file;
  std::vector<std::uint32_t> marks;  // mark position of every area, in order
};

Layout variable_file(const std::vector<Area>& areas, std::uint32_t fill = 0) {
  enginefile::VariableFile v;
  v.header = enginefile::variable_data_header(kNodeSize, kFixedPart);
  v.areas = areas;
  v.fill_bytes = fill;
  Layout l{enginefile::build_variable_file(v), {}};
  std::uint32_t m = kFirstMark;
  for (const Area& a : areas) {
    l.marks.push_back(m);
    m += kRecordMarkSize + a.mark.area_length;
  }
  return l;
}

std::vector<Area> five_records() {
  std::vector<Area> areas;
  for (int i = 0; i < 5; ++i) areas.push_back(enginefile::record_area(letters(60 + 10 * i, i)));
  return areas;
}

FakePlatform input(const Bytes& data, bool variable) {
  return FakePlatform(Files{{kPar, text_bytes(parameter_text(variable, variable ? kFixedPart
                                                                                  : kFixedLength))},
                            {kData, data}});
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The free area the salvage puts over [from, to) when it is short enough for one.
Bytes one_free_area(std::size_t from, std::size_t to) {
  Bytes b(to - from, 0);
  put_mark(b, 0, kMarkFree, static_cast<std::uint16_t>(to - from - kRecordMarkSize), 0);
  return b;
}

// The mark of record 2 is overwritten; what record 2's own bytes hold varies. Mark-like bytes
// inside it (a single mark, or two marks whose lengths chain) must not be taken for the place
// where the areas resume: the walk resumes at record 3 and everything else stays in place.
struct ResumeCase {
  const char* name;
  int fake_marks;  // mark-like runs chained at the start of record 2's bytes
};
constexpr ResumeCase kResumeCases[] = {{"no mark-like bytes", 0},
                                       {"one mark-like run", 1},
                                       {"two chained mark-like runs", 2}};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, RecordBytesThatLookLikeMarksDoNotMoveTheResumePoint) {
  std::vector<Area> areas = five_records();
  Bytes& r2 = areas[2].data;
  r2 = letters(200, 2);
  areas[2].mark = RecordMark{kMarkActive, 200, 200};
  // Chained runs: 20 bytes apart, each an active mark of area 14, used 10; the last one's area
  // ends on letters, which are no mark.
  for (int k = 0; k < GetParam().fake_marks; ++k) put_mark(r2, 20 * k, kMarkActive, 14, 10);
  Layout l = variable_file(areas);
  Bytes damaged = l.file;
  const std::uint32_t m2 = l.marks[2];
  const std::uint32_t m3 = l.marks[3];
  for (int i = 0; i < 6; ++i) damaged[m2 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));

  FakePlatform os = input(damaged, true);
  const Salvaged s = salvage(os);
  ASSERT_EQ(s.report.status, kStatusLeftOut) << render_text(s.report);
  const Bytes& out = s.out.at(kData);
  ASSERT_EQ(out.size(), damaged.size());
  // Records 0, 1, 3 and 4 as they were; record 2's place one free area.
  EXPECT_EQ(slice(out, kNodeSize, m2), slice(damaged, kNodeSize, m2));
  EXPECT_EQ(slice(out, m2, m3), one_free_area(m2, m3));
  EXPECT_EQ(slice(out, m3, out.size()), slice(damaged, m3, damaged.size()));
  const FileResult& f = s.report.files.at(0);
  EXPECT_EQ(f.records, 4u);
  ASSERT_EQ(f.left_out.size(), 1u);
  EXPECT_EQ(f.left_out[0].offset, m2);
  EXPECT_EQ(f.left_out[0].length, m3 - m2);
  EXPECT_EQ(f.left_out[0].why, Why::kDamagedMarks);
  const std::vector<Piece> pieces = lost_pieces(s.out.at(std::string(kData) + kLostSuffix));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].offset, m2);
  EXPECT_EQ(pieces[0].bytes, slice(damaged, m2, m3));
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

INSTANTIATE_TEST_SUITE_P(Salvage, Resume, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Damage of two whole records: the first area after it may lie anywhere, also near the end,
// where fewer than three marks remain; the end of the data confirms it.
TEST(Salvage, ResumesNearTheEndWithFewerMarksThanAChainNeeds) {
  Layout l = variable_file(five_records(), 300);
  Bytes damaged = l.file;
  for (std::uint32_t i = l.marks[2]; i < l.marks[4]; ++i) damaged[i] = 0x5A;
  FakePlatform os = input(damaged, true);
  const Salvaged s = salvage(os);
  const Bytes& out = s.out.at(kData);
  const std::size_t end = l.file.size() - 300;  // the fill is no data
  ASSERT_EQ(out.size(), end);
  EXPECT_EQ(slice(out, l.marks[4], end), slice(l.file, l.marks[4], end));
  EXPECT_EQ(s.report.files[0].records, 3u);
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

struct EndCase {
  const char* name;
  std::size_t cut;       // bytes cut from the end of a file of five records (no fill)
  Bytes tail;            // then appended
  bool left_out;         // something is reported
  Why why;
  std::size_t kept_areas;  // areas in the new file
};

class End : public ::testing::TestWithParam<EndCase> {};

TEST_P(End, TheNewFileEndsAtTheLastWholeArea) {
  const EndCase& c = GetParam();
  Layout l = variable_file(five_records());
  Bytes damaged = slice(l.file, 0, l.file.size() - c.cut);
  damaged.insert(damaged.end(), c.tail.begin(), c.tail.end());
  FakePlatform os = input(damaged, true);
  const Salvaged s = salvage(os);
  const std::size_t end = c.kept_areas < 5 ? l.marks[c.kept_areas] : l.file.size();
  const Bytes& out = s.out.at(kData);
  ASSERT_EQ(out.size(), end);
  EXPECT_EQ(slice(out, kNodeSize, end), slice(l.file, kNodeSize, end));
  EXPECT_EQ(s.report.status, c.left_out ? kStatusLeftOut : kStatusComplete);
  if (c.left_out) {
    ASSERT_EQ(s.report.files[0].left_out.size(), 1u);
    EXPECT_EQ(s.report.files[0].left_out[0].offset, end);
    EXPECT_EQ(s.report.files[0].left_out[0].why, c.why);
  }
  EXPECT_TRUE(pieces_are_input(s.out.at(std::string(kData) + kLostSuffix), damaged));
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

const EndCase kEndCases[] = {
    {"fill_of_an_extension", 0, Bytes(700, 0xFF), false, Why::kCutOff, 5},
    {"zero_bytes_never_written", 0, Bytes(100, 0x00), false, Why::kCutOff, 5},
    {"last_record_cut_off", 20, {}, true, Why::kCutOff, 4},
    {"torn_mark_in_front_of_fill", 0, Bytes{0xFA, 0x07, 0x33, 0xFF, 0xFF, 0xFF, 0xFF}, true,
     Why::kDamagedMarks, 5},
};
INSTANTIATE_TEST_SUITE_P(Salvage, End, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unreadable sector inside a record's bytes costs that record alone: its mark still gives
// the next one. An unreadable sector over a mark is damage like any other: the walk resumes.
TEST(Salvage, UnreadableSectorsCostOnlyTheAreasTheyTouch) {
  std::vector<Area> areas;
  for (int i = 0; i < 40; ++i) areas.push_back(enginefile::record_area(letters(100, i)));
  Layout l = variable_file(areas);
  FakePlatform fake = input(l.file, true);
  UnreadablePlatform os(fake);
  // Sector 4 (2048-2559) begins inside the data of one record and holds the marks of the next
  // five; sector 7 (3584-4095) likewise.
  os.fail_sector(kData, 4);
  os.fail_sector(kData, 7);
  const Salvaged s = salvage(os);
  const Bytes& out = s.out.at(kData);
  ASSERT_EQ(out.size(), l.file.size());
  std::set<std::uint32_t> untouched;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const std::uint32_t m = l.marks[i];
    const std::uint32_t e = m + kRecordMarkSize + areas[i].mark.area_length;
    if ((m < 2560 && e > 2048) || (m < 4096 && e > 3584)) continue;
    untouched.insert(m);
    EXPECT_EQ(slice(out, m, e), slice(l.file, m, e)) << "area " << i;
  }
  ASSERT_EQ(untouched.size(), areas.size() - 12);
  const enginefile::AreaWalk walk = enginefile::variable_areas(out);
  EXPECT_EQ(walk.end, out.size() + kRecordMarkSize);
  std::size_t active = 0;
  for (const enginefile::AreaAt& a : walk.areas) {
    if (a.mark.mark != kMarkActive) continue;
    ++active;
    EXPECT_EQ(untouched.count(a.position - kRecordMarkSize), 1u) << "record at " << a.position;
  }
  EXPECT_EQ(active, untouched.size());
  EXPECT_EQ(s.report.files[0].records, untouched.size());
  for (const std::uint64_t sector : {4u, 7u}) {
    bool reported = false;
    for (const LeftOut& lo : s.report.files[0].left_out) {
      reported |= lo.why == Why::kUnreadable && lo.offset <= sector * 512 &&
                  lo.offset + lo.length >= (sector + 1) * 512;
    }
    EXPECT_TRUE(reported) << "sector " << sector << "\n" << render_text(s.report);
  }
  EXPECT_TRUE(pieces_are_input(s.out.at(std::string(kData) + kLostSuffix), l.file));
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

// The header cannot be read: the node size, record length and extension size come from the
// parameter file, and the new header marks an interrupted update.
TEST(Salvage, AnUnreadableHeaderIsTakenFromTheParameterFile) {
  std::vector<Area> areas;
  for (int i = 0; i < 5; ++i) areas.push_back(enginefile::record_area(letters(300, i)));
  Layout l = variable_file(areas);
  FakePlatform fake = input(l.file, true);
  UnreadablePlatform os(fake);
  os.fail_sector(kData, 0);  // the header and the first record's mark
  const Salvaged s = salvage(os);
  const Bytes& out = s.out.at(kData);
  const FileHeader h = enginefile::header_at(out);
  EXPECT_EQ(h.header_version(), kHeaderVersionCurrent);
  EXPECT_EQ(h.node_size(), kNodeSize);
  EXPECT_EQ(h.file_type(), kFileTypeVariable);
  EXPECT_EQ(h.file_mode(), kModeVariable);
  EXPECT_EQ(h.update_flag(), kUpdateFlagInProgress);
  EXPECT_EQ(h.record_length(), kFixedPart);
  EXPECT_EQ(h.extension_size(), 1024);
  EXPECT_EQ(h.logical_end(), out.size() - 1);
  EXPECT_EQ(slice(out, l.marks[1], out.size()), slice(l.file, l.marks[1], l.file.size()));
  EXPECT_FALSE(s.report.files[0].header_believed);
  EXPECT_EQ(s.report.files[0].records, 4u);
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

// Fixed-length: a slot with an unreadable byte becomes a deleted slot, its readable bytes go to
// the lost-and-found file; a partial record at the end is cut off; the rest stays in place.
TEST(Salvage, FixedLengthSlotsWithUnreadableBytesBecomeDeletedSlots) {
  enginefile::FixedFile f;
  f.header = enginefile::fixed_data_header(kFixedLength);
  f.header.set_update_flag(kUpdateFlagClean);
  for (int i = 0; i < 100; ++i) f.records.push_back(letters(kFixedLength, i));
  f.records[7][0] = kDeletedRecordByte;
  f.trailing = letters(13, 99);
  const Bytes file = enginefile::build_fixed_file(f);
  FakePlatform fake = input(file, false);
  UnreadablePlatform os(fake);
  os.fail_sector(kData, 3);  // bytes 1536-2047: slots 34 to 47 (slot s at 160 + 40 s)
  const Salvaged s = salvage(os);
  const Bytes& out = s.out.at(kData);
  const std::size_t first = 160;
  ASSERT_EQ(out.size(), first + 100 * kFixedLength);
  std::size_t deleted = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t p = first + i * kFixedLength;
    const bool touched = p < 2048 && p + kFixedLength > 1536;
    Bytes expected = slice(file, p, p + kFixedLength);
    if (touched) {
      expected.assign(kFixedLength, 0);
      expected[0] = kDeletedRecordByte;
      ++deleted;
    }
    EXPECT_EQ(slice(out, p, p + kFixedLength), expected) << "slot " << i;
  }
  EXPECT_EQ(deleted, 14u);
  EXPECT_EQ(s.report.files[0].records, 100u - 1 - deleted);
  const std::vector<LeftOut>& left = s.report.files[0].left_out;
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back().why, Why::kCutOff);
  EXPECT_EQ(left.back().offset, out.size());
  EXPECT_EQ(left.back().length, 13u);
  EXPECT_TRUE(pieces_are_input(s.out.at(std::string(kData) + kLostSuffix), file));
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

// The salvage only reads: nothing of the input is written, created or removed, and the
// output holds the parameter file byte for byte.
TEST(Salvage, ReadsTheInputOnlyAndCopiesTheParameterFile) {
  Layout l = variable_file(five_records());
  FakePlatform os = input(l.file, true);
  const Files before = os.files;
  const Salvaged s = salvage(os);
  EXPECT_EQ(s.report.status, kStatusComplete);
  EXPECT_EQ(os.files, before);
  EXPECT_EQ(os.write_calls, 0);
  EXPECT_EQ(os.create_calls, 0);
  EXPECT_EQ(os.remove_calls, 0);
  EXPECT_EQ(os.open_handles(), 0);
  EXPECT_EQ(s.out.at(kPar), before.at(kPar));
  EXPECT_TRUE(s.out.at(std::string(kData) + kLostSuffix).empty());
}

// A write of the output that fails, at every write in turn: the salvage reports that it could
// not run, and no file stands in the output half-written; the parameter file, which goes in
// last, is never there. Past the last write the salvage is whole.
TEST(Salvage, AFailedWriteLeavesNoOutputThatLooksComplete) {
  std::vector<Area> areas;
  for (int i = 0; i < 3000; ++i) areas.push_back(enginefile::record_area(letters(400, i)));
  Layout l = variable_file(areas);
  FakePlatform os = input(l.file, true);
  const Salvaged clean = salvage(os);
  ASSERT_EQ(clean.report.status, kStatusComplete);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    MemoryOutputDirectory out;
    out.fail_write_at = n;
    const Salvaged s = salvage(os, out);
    if (out.writes < n) {  // ran past the last write
      EXPECT_EQ(s.out, clean.out);
      ASSERT_GT(n, 3) << "the data file in two writes, its header, the parameter file";
      break;
    }
    EXPECT_EQ(s.report.status, kStatusCannotRun);
    EXPECT_EQ(s.out.count(kPar), 0u);
    for (const auto& [name, bytes] : s.out) EXPECT_EQ(bytes, clean.out.at(name)) << name;
  }
}

TEST(Salvage, RefusesWhatItCannotSalvage) {
  Layout l = variable_file(five_records());
  {
    FakePlatform os = input(l.file, true);
    MemoryOutputDirectory out;
    const Salvaged s = salvage(os, out, {"OTHER.DAT"});
    EXPECT_EQ(s.report.status, kStatusCannotRun);
    EXPECT_EQ(s.report.error, "OTHER.DAT is not a data file of the parameter file P.PAR");
    EXPECT_TRUE(s.out.empty());
  }
  {
    FakePlatform os(Files{{kPar, text_bytes("6 1 2\n")}, {kData, l.file}});
    const Salvaged s = salvage(os);
    EXPECT_EQ(s.report.status, kStatusCannotRun);
    EXPECT_EQ(s.report.error_code, 103);
    EXPECT_TRUE(s.out.empty());
  }
  {
    FakePlatform os(Files{{kPar, text_bytes(parameter_text(true, kFixedPart))}});
    const Salvaged s = salvage(os);
    EXPECT_EQ(s.report.status, kStatusCannotRun);
    EXPECT_EQ(s.report.files.at(0).error, "cannot be opened for reading");
    EXPECT_EQ(s.out.count(kPar), 0u);
  }
}

}  // namespace
}  // namespace qv::salvage::test

namespace qv::salvage::test {
namespace {

// A node whose mark claims more than the node: the areas inside its bytes resume the walk, and
// the part of the node before them becomes a free area (a node of another length would stop the
// rebuild with 40).
TEST(Salvage, ANodeCutShortBecomesAFreeArea) {
  std::vector<Area> areas = five_records();
  Area node = enginefile::node_area(kNodeSize);
  node.data.resize(kNodeSize, 0);
  // Inside the node's bytes, from byte 100 on: three free areas of 20 bytes (as a node that
  // damage made too long would hide the areas behind it).
  for (int k = 0; k < 3; ++k) put_mark(node.data, 100 + 26 * k, kMarkFree, 20, 0);
  areas.insert(areas.begin() + 1, node);
  Layout l = variable_file(areas);
  Bytes damaged = l.file;
  const std::uint32_t after_node = l.marks[2];
  for (int i = 0; i < 6; ++i) damaged[after_node + i] = 0x22;
  FakePlatform os = input(damaged, true);
  const Salvaged s = salvage(os);
  const Bytes& out = s.out.at(kData);
  const std::uint32_t node_mark = l.marks[1];
  EXPECT_EQ(load_u16_le(out.data() + node_mark), kMarkFree);
  EXPECT_EQ(load_u16_le(out.data() + node_mark + 2), 100);
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

}  // namespace
}  // namespace qv::salvage::test
