// Index examination and member rebuild on the in-memory platform: the keep decision and what
// forces re-creation, the guard against removing files the run uses, members in their own
// cycles, the read-only mode, and the update flag that a stop part-way leaves on disk, down to a
// crash at every single change of a rebuild. Every index produced is walked.
#include "rebuild/index_examine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/file_open.h"
#include "keys/build_key.h"
#include "rebuild/batch_area.h"
#include "tests/rebuild/key_loader_fixture.h"

namespace qv {
namespace {

using test::Bytes;
using test::define_key;
using test::Entry;
using test::kDataName;
using test::kIndexName;
using test::Rig;
using test::segment;
using test::text;

constexpr std::int16_t kData = 1;
constexpr std::int16_t kIndex = 3;
constexpr std::uint16_t kRecordLength = 20;
constexpr std::uint32_t kFirst = 140;  // first slot of 20-byte records

struct Line {
  std::int16_t kl = 6;
  std::int16_t key_type = 0;
  std::int16_t duplicates = 1;
  std::int16_t members = 0;
  std::uint16_t extension = 512;
  std::uint16_t mode = 0;
};

// Records: the host key in bytes 0-1, the members' field in bytes 10-12. Two records share the
// member value 100.
struct Row {
  const char* host;
  const char* member;
};
constexpr Row kRows[] = {{"EE", "100"}, {"CC", "200"}, {"AA", "100"}, {"DD", "300"}, {"BB", "400"}};

Bytes data_file() {
  std::vector<Bytes> records;
  for (const Row& row : kRows)
    records.push_back(text(std::string(row.host) + "        " + row.member));
  return test::fixed_data_file(kRecordLength, records);
}

std::uint32_t position_of(std::size_t row) {
  return kFirst + static_cast<std::uint32_t>(row) * kRecordLength;
}

std::vector<Entry> host_entries() {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    out.push_back({test::with_position(text(kRows[i].host), position_of(i)), position_of(i)});
  }
  return test::sorted(out);
}

// Member 2: the member field complemented, with duplicates: 400 orders first.
std::vector<Entry> member2_entries() {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    Bytes value = text(kRows[i].member);
    for (std::uint8_t& b : value) b = static_cast<std::uint8_t>(255 - b);
    out.push_back({test::with_position(value, position_of(i)), position_of(i)});
  }
  return test::sorted(out);
}

// An engine after the data file step of the driver: the data file line read (its name recorded,
// the record buffer sized), the data file examined and closed, the key definitions of the index
// line and its two possible members stored.
void prepare(Rig& rig, const Line& line = {}) {
  rig.use_name(kDataName);
  rig.size_record_buffer(kRecordLength);
  rig.r.data_file_rebuilt = 0;
  rig.r.data_file_compacted = 0;
  if (line.duplicates == 1) {
    define_key(rig.r, kIndex, kData, {segment(0, static_cast<std::int16_t>(line.kl - 4))});
  } else {
    define_key(rig.r, kIndex, kData, {segment(0, line.kl)});
  }
  define_key(rig.r, kIndex + 1, kData, {segment(10, 3)});
  define_key(rig.r, kIndex + 2, kData, {segment(10, 3, kSegmentComplement)});
}

// The data file line and the index line of the examination (names of at most 31 characters).
DataFileLine data_line() {
  DataFileLine d;
  d.data_file_number = kData;
  std::snprintf(d.data_file_name, sizeof d.data_file_name, "%s", kDataName);
  return d;
}
IndexLine index_line(const Line& line, const char* name = kIndexName) {
  IndexLine x;
  x.key_number = kIndex;
  std::snprintf(x.index_file_name, sizeof x.index_file_name, "%s", name);
  x.key_length = line.kl;
  x.key_type = line.key_type;
  x.duplicate_flag = line.duplicates;
  x.member_count = line.members;
  x.extension_size = static_cast<std::int16_t>(line.extension);
  x.file_mode = static_cast<std::int16_t>(line.mode);
  return x;
}
Status member(Rig& rig, std::int16_t key_length, std::int16_t duplicate_flag, std::int16_t k) {
  MemberLine m;
  m.key_length = key_length;
  m.duplicate_flag = duplicate_flag;
  return rebuild_member_index(rig.pool, rig.r, data_line(), index_line(Line{}), m, k);
}

Status examine(Rig& rig, const Line& line, const char* name = kIndexName) {
  return examine_index_file(rig.pool, rig.r, data_line(), index_line(line, name));
}
Status member1(Rig& rig) { return member(rig, 3, 0, 1); }
Status member2(Rig& rig) { return member(rig, 7, 1, 2); }

// The driver's walk of one index line with members: stops at the first failure.
Status index_step(Rig& rig, const Line& line) {
  if (Status rc = examine(rig, line); rc != kOk) return rc;
  if (rig.r.members_rebuild_needed == 0) return kOk;
  if (line.members >= 1) {
    if (Status rc = member1(rig); rc != kOk) return rc;
  }
  if (line.members >= 2) return member2(rig);
  return kOk;
}

std::string rebuilt_host(std::int16_t kl, int entries = 5) {
  return "\n\nExamining index file INDEX.IDX.\n\nRebuilding index file with Batch Size = " +
         std::to_string(batch_capacity(kl)) + ".\n" + (entries > 0 ? " B1 " : "") +
         "\nIndex file rebuild complete (" + std::to_string(entries) + " entries).";
}
const std::string kKept = "\n\nExamining index file INDEX.IDX.\nNo index file rebuild necessary.";

// A run over files that an earlier run left.
void carry_over(Rig& to, const Rig& from) { to.os.files = from.os.files; }

TEST(ExamineIndexFile, MissingIndexIsCreatedAndLoaded) {
  Rig rig;
  rig.file(kDataName) = data_file();
  prepare(rig);
  ASSERT_EQ(examine(rig, Line{}), kOk);
  EXPECT_EQ(rig.os.console, rebuilt_host(6));
  EXPECT_EQ(rig.e.errors.rebuild_error_file, kIndex);
  EXPECT_EQ(rig.r.members_rebuild_needed, 1);
  EXPECT_EQ(rig.e.file_blocks[kIndex].status, 'n');
  EXPECT_EQ(test::header_of(rig.file(kIndexName)).update_flag(), 0);
  EXPECT_EQ(test::sound_entries(rig.e, rig.file(kIndexName)), host_entries());

  // A later run keeps it and changes nothing.
  Rig again;
  carry_over(again, rig);
  prepare(again);
  ASSERT_EQ(examine(again, Line{}), kOk);
  EXPECT_EQ(again.os.console, kKept);
  EXPECT_EQ(again.r.members_rebuild_needed, 0);
  EXPECT_EQ(again.os.files, rig.os.files);
}

TEST(ExamineIndexFile, EmptyDataFileGivesAnEmptyIndex) {
  Rig rig;
  Bytes deleted(kRecordLength, 0x20);
  deleted[0] = 0xFF;
  rig.file(kDataName) = test::fixed_data_file(kRecordLength, {deleted});
  prepare(rig);
  ASSERT_EQ(examine(rig, Line{}), kOk);
  EXPECT_EQ(rig.os.console, rebuilt_host(6, 0));
  EXPECT_TRUE(test::sound_entries(rig.e, rig.file(kIndexName)).empty());
}

TEST(ExamineIndexFile, HeaderDifferencesDecideBetweenKeepingAndReCreating) {
  struct Case {
    const char* name;
    Line line;                   // the second run's index line
    std::int16_t first_sectors;  // node sectors of the run that built the index
    std::int16_t node_sectors;   // and of the second run
    bool kept;
    Line first = {};  // the first run's index line
  };
  const Case cases[] = {
      {"extension size only", Line{6, 0, 1, 0, 1024, 0}, 4, 4, true},
      // A larger node size than the file's opens; a smaller one is refused by the open itself.
      {"node size", Line{}, 2, 4, false},
      {"key length", Line{7, 0, 1, 0, 512, 0}, 4, 4, false},
      {"key type", Line{6, 4, 1, 0, 512, 0}, 4, 4, false},
      {"duplicate flag", Line{2, 0, 0, 0, 512, 0}, 4, 4, false},
      // The key length alone agrees: the flag decides. (The segments differ by the 4 bytes of
      // the record position, which the header does not hold.)
      {"duplicates switched on, key length unchanged", Line{6, 0, 1, 0, 512, 0}, 4, 4, false,
       Line{6, 0, 0, 0, 512, 0}},
      {"duplicates switched off, key length unchanged", Line{6, 0, 0, 0, 512, 0}, 4, 4, false},
      {"member count", Line{6, 0, 1, 1, 512, 0}, 4, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig first(c.first_sectors);
    first.file(kDataName) = data_file();
    prepare(first, c.first);
    ASSERT_EQ(examine(first, c.first), kOk);
    ASSERT_EQ(test::header_of(first.file(kIndexName)).duplicate_flag(), c.first.duplicates);

    Rig second(c.node_sectors);
    carry_over(second, first);
    prepare(second, c.line);
    ASSERT_EQ(examine(second, c.line), kOk);
    const Bytes& before = first.file(kIndexName);
    const Bytes& after = second.file(kIndexName);
    const FileHeader h = test::header_of(after);
    if (c.kept) {
      EXPECT_EQ(second.os.console, kKept);
      EXPECT_EQ(second.r.members_rebuild_needed, 0);
      // Only the extension size was written back.
      EXPECT_EQ(h.extension_size(), 1024);
      Bytes restored = after;
      restored[6] = before[6];
      restored[7] = before[7];
      EXPECT_EQ(restored, before);
    } else {
      EXPECT_EQ(second.os.console, rebuilt_host(c.line.kl));
      EXPECT_EQ(second.r.members_rebuild_needed, 1);
      EXPECT_EQ(h.node_size(), c.node_sectors * 128);
      EXPECT_EQ(h.key_length(), c.line.kl);
      EXPECT_EQ(h.key_type(), c.line.key_type);
      EXPECT_EQ(h.duplicate_flag(), c.line.duplicates);
      EXPECT_EQ(h.member_count(), c.line.members);
      EXPECT_EQ(test::sound_entries(second.e, after).size(), 5u);
    }
  }
}

// The key type and the duplicate flag are one byte each in the header: an index line whose
// value has that low byte (a negative number, or one above 127) describes the index exactly,
// and a second run must keep it.
TEST(ExamineIndexFile, AnIndexHoldingTheLowByteOfTheLinesValueIsKept) {
  const struct {
    const char* name;
    Line line;
    std::uint8_t key_type_byte;
    std::uint8_t duplicate_byte;
  } cases[] = {
      {"duplicate flag -1", Line{6, 0, -1, 0, 512, 0}, 0, 0xFF},
      {"duplicate flag 200", Line{6, 0, 200, 0, 512, 0}, 0, 200},
      {"key type 256", Line{6, 256, 1, 0, 512, 0}, 0, 1},
      {"key type -240", Line{6, -240, 1, 0, 512, 0}, 16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig first;
    first.file(kDataName) = data_file();
    prepare(first, c.line);
    ASSERT_EQ(examine(first, c.line), kOk);
    const FileHeader h = test::header_of(first.file(kIndexName));
    EXPECT_EQ(h.key_type(), c.key_type_byte);
    EXPECT_EQ(h.duplicate_flag(), c.duplicate_byte);
    EXPECT_EQ(test::sound_entries(first.e, first.file(kIndexName)).size(), 5u);

    Rig second;
    carry_over(second, first);
    prepare(second, c.line);
    ASSERT_EQ(examine(second, c.line), kOk);
    EXPECT_EQ(second.os.console, kKept);
    EXPECT_EQ(second.os.files, first.os.files);
  }
}

// A member slot that holds no member this engine defined forces re-creation: a slot still zero
// (the run stopped after the host load, before the member step; keeping the file would leave
// member 1 undefined for good), or a slot with the right member number under another stamp (an
// older engine's, or bytes that merely look like a member).
TEST(ExamineIndexFile, AMemberSlotWithoutADefinedMemberForcesReCreation) {
  const Line line{6, 0, 1, 1, 512, 0};
  for (const bool member_step_ran : {false, true}) {
    SCOPED_TRACE(member_step_ran ? "member under stamp 96" : "member never defined");
    Rig first;
    first.file(kDataName) = data_file();
    prepare(first, line);
    if (member_step_ran) {
      ASSERT_EQ(index_step(first, line), kOk);
      Bytes& built = first.file(kIndexName);
      ASSERT_EQ(test::header_of(built, 1).member_number(), 1);
      store_i16_le(built.data() + kFileHeaderSize, 96);  // member 1's stamp
    } else {
      ASSERT_EQ(examine(first, line), kOk);
    }
    ASSERT_NE(test::header_of(first.file(kIndexName), 1).header_version(), kHeaderVersionCurrent);

    Rig second;
    carry_over(second, first);
    prepare(second, line);
    ASSERT_EQ(index_step(second, line), kOk);
    EXPECT_EQ(second.os.console.substr(0, rebuilt_host(6).size()), rebuilt_host(6));
    EXPECT_EQ(test::sound_entries(second.e, second.file(kIndexName), 0), host_entries());
    EXPECT_EQ(test::header_of(second.file(kIndexName), 1).header_version(), kHeaderVersionCurrent);
    EXPECT_EQ(test::sound_entries(second.e, second.file(kIndexName), 1).size(), 4u);
  }
}

TEST(ExamineIndexFile, CompactedOrRescannedDataFileReCreatesASoundIndex) {
  for (const bool compacted : {true, false}) {
    SCOPED_TRACE(compacted);
    Rig first;
    first.file(kDataName) = data_file();
    prepare(first);
    ASSERT_EQ(examine(first, Line{}), kOk);

    Rig second;
    carry_over(second, first);
    prepare(second);
    (compacted ? second.r.data_file_compacted : second.r.data_file_rebuilt) = 1;
    ASSERT_EQ(examine(second, Line{}), kOk);
    EXPECT_EQ(second.os.console, rebuilt_host(6));
    EXPECT_EQ(test::sound_entries(second.e, second.file(kIndexName)), host_entries());
  }
}

TEST(ExamineIndexFile, NeverRemovesAFileTheRunUsesOrADataFile) {
  Rig other;  // a sound index under another name, as an earlier index line leaves it
  other.file(kDataName) = data_file();
  prepare(other);
  ASSERT_EQ(examine(other, Line{}, "OTHER.IDX"), kOk);

  struct Case {
    const char* name;
    Bytes contents;
    bool used_in_run;
    bool reaches_removal;  // the guard that reads the file runs after the re-creation begins
    std::uint16_t mode = 0;  // the index line's file mode
  };
  const Case cases[] = {
      {kDataName, data_file(), true, false},
      {test::kParameterName, text("3 1 4 1\n"), false, false},
      {"OTHER.IDX", other.file("OTHER.IDX"), true, false},
      {"APP.DAT", test::fixed_data_file(30, {text("not in this run")}), false, true},
      {"APP.VAR", test::variable_data_file(256, 8, {test::record_area(text("variable"))}), false,
       true},
      // A mode other than the file's own is not stored in it on the way to the refusal.
      {"APP.DAT", test::fixed_data_file(30, {text("not in this run")}), false, true,
       kModePermanent},
      {"APP.VAR", test::variable_data_file(256, 8, {test::record_area(text("variable"))}), false,
       true, kModePermanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    Rig rig;
    rig.file(kDataName) = data_file();
    rig.file(c.name) = c.contents;
    prepare(rig);
    if (c.used_in_run && std::string(c.name) != kDataName) rig.use_name(c.name);
    const auto files_before = rig.os.files;
    EXPECT_EQ(examine(rig, Line{6, 0, 1, 0, 512, c.mode}, c.name), FILE_EXISTS_ERR);
    EXPECT_EQ(rig.e.errors.rebuild_error, FILE_EXISTS_ERR);
    EXPECT_EQ(rig.e.errors.rebuild_error_file, kIndex);
    EXPECT_EQ(rig.os.console, "\n\nExamining index file " + std::string(c.name) + "." +
                                  (c.reaches_removal ? "\n\nRebuilding index file " : ""));
    EXPECT_EQ(rig.os.remove_calls, 0);
    EXPECT_EQ(rig.os.files, files_before);
  }
}

TEST(ExamineIndexFile, StaleOrDamagedIndexFileIsRemovedAndReCreated) {
  Rig first;
  first.file(kDataName) = data_file();
  prepare(first);
  ASSERT_EQ(examine(first, Line{}), kOk);
  Bytes left_open = first.file(kIndexName);
  left_open[16] = 0xFF;  // update_flag: not closed after a change
  Bytes old_stamp = first.file(kIndexName);
  old_stamp[0] = 96;

  struct Case {
    const char* name;
    Bytes contents;
  };
  const Case cases[] = {
      {"left open for update", left_open},
      {"older stamp", old_stamp},
      {"shorter than a header", text("junk")},
      {"zero bytes", Bytes(600, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.file(kDataName) = data_file();
    rig.file(kIndexName) = c.contents;
    prepare(rig);
    ASSERT_EQ(examine(rig, Line{}), kOk);
    EXPECT_EQ(rig.os.console, rebuilt_host(6));
    EXPECT_EQ(test::sound_entries(rig.e, rig.file(kIndexName)), host_entries());
  }
}

TEST(RebuildMemberIndex, MembersAreLoadedInOrderInTheirOwnCycles) {
  const Line line{6, 0, 1, 2, 512, 0};
  Rig rig;
  rig.file(kDataName) = data_file();
  prepare(rig, line);
  ASSERT_EQ(index_step(rig, line), kOk);
  EXPECT_EQ(rig.os.console, rebuilt_host(6) +
                                "\n\nRebuilding additional index #1 with Batch Size = 3639.\n"
                                "\nDuplicate key rejected for record key 100 [313030]\n B1 "
                                "\nWARNING: 1 record(s) contained rejected duplicate key values.\n"
                                "\nAdditional index member rebuild complete (4 entries)."
                                "\n\nRebuilding additional index #2 with Batch Size = 2519.\n B1 "
                                "\nAdditional index member rebuild complete (5 entries).");
  EXPECT_EQ(rig.e.errors.rebuild_error_file, kIndex);
  const Bytes& file = rig.file(kIndexName);
  // The member step's open stores mode 2.
  EXPECT_EQ(test::header_of(file).file_mode(), kModePermanent);
  EXPECT_EQ(test::header_of(file).update_flag(), 0);
  EXPECT_EQ(test::sound_entries(rig.e, file, 0), host_entries());
  const std::vector<Entry> m1 = test::sound_entries(rig.e, file, 1);
  ASSERT_EQ(m1.size(), 4u);
  const std::vector<Bytes> values = {text("100"), text("200"), text("300"), text("400")};
  for (std::size_t i = 0; i < m1.size(); ++i) EXPECT_EQ(m1[i].key, values[i]);
  EXPECT_TRUE(m1[0].position == position_of(0) || m1[0].position == position_of(2));
  EXPECT_EQ(test::sound_entries(rig.e, file, 2), member2_entries());

  // The next run keeps the file with its members.
  Rig again;
  carry_over(again, rig);
  prepare(again, line);
  ASSERT_EQ(index_step(again, line), kOk);
  EXPECT_EQ(again.os.console, kKept);
}

TEST(RebuildMemberIndex, OrdinalOutsideTheMemberCountIsRefused) {
  const Line line{6, 0, 1, 2, 512, 0};
  for (const std::int16_t k : {std::int16_t{0}, std::int16_t{3}}) {
    Rig rig;
    rig.file(kDataName) = data_file();
    prepare(rig, line);
    ASSERT_EQ(examine(rig, line), kOk);
    EXPECT_EQ(member(rig, 3, 0, k), MEMBER_ERR);
    EXPECT_EQ(rig.e.errors.rebuild_error, MEMBER_ERR);
    EXPECT_EQ(rig.e.errors.rebuild_error_file, 2);  // the header's member count
    EXPECT_EQ(test::sound_entries(rig.e, rig.file(kIndexName), 0), host_entries());
  }
}

TEST(ExamineIndexFile, ReadOnlyModeIsNotUsedForTheRebuildsOwnOpen) {
  for (const std::uint16_t mode : {std::uint16_t{8}, std::uint16_t{9}, std::uint16_t{10}}) {
    SCOPED_TRACE(mode);
    const Line line{6, 0, 1, 0, 512, mode};
    Rig rig;
    rig.file(kDataName) = data_file();
    prepare(rig, line);
    ASSERT_EQ(examine(rig, line), kOk);
    EXPECT_EQ(rig.os.console, rebuilt_host(6));
    EXPECT_EQ(test::header_of(rig.file(kIndexName)).file_mode(), mode & kModePermanent);
    EXPECT_EQ(test::sound_entries(rig.e, rig.file(kIndexName)), host_entries());

    // The next run opens it with the line's mode for the examination and keeps it.
    Rig again;
    carry_over(again, rig);
    prepare(again, line);
    ASSERT_EQ(examine(again, line), kOk);
    EXPECT_EQ(again.os.console, kKept);
    EXPECT_EQ(again.os.files, rig.os.files);
  }
}

TEST(ExamineIndexFile, StopDuringTheLoadLeavesTheIndexMarkedUpdated) {
  // A failed host load, a fatal stop in the host load and a fatal stop in a member load: each
  // leaves the host's update_flag 0xFF on disk, which the next open refuses.
  struct Case {
    const char* name;
    bool short_data;  // the data file ends inside its last record
    bool fatal_in_host;
    bool fatal_in_member;
  };
  const Case cases[] = {
      {"read failure", true, false, false},
      {"fatal stop in the host", false, true, false},
      {"fatal stop in a member", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line{6, 0, 1, 1, 512, 0};
    Rig rig;
    Bytes data = data_file();
    if (c.short_data) data.resize(data.size() - 5);
    rig.file(kDataName) = data;
    prepare(rig, line);
    if (c.fatal_in_host) define_key(rig.r, kIndex, kData, {segment(0, 2, 7)});
    if (c.fatal_in_member) define_key(rig.r, kIndex + 1, kData, {segment(10, 3, 7)});
    try {
      EXPECT_NE(index_step(rig, line), kOk);
      EXPECT_FALSE(c.fatal_in_host || c.fatal_in_member);
      EXPECT_EQ(rig.e.errors.rebuild_error, READ_FAILED_ERR);
      EXPECT_EQ(rig.e.errors.rebuild_error_file, kData);
    } catch (const test::ProgramExit&) {
      EXPECT_TRUE(c.fatal_in_host || c.fatal_in_member);
      const std::string fatal = "\nq-vault fatal error #226.";
      ASSERT_GE(rig.os.console.size(), fatal.size());
      EXPECT_EQ(rig.os.console.substr(rig.os.console.size() - fatal.size()), fatal);
    }
    EXPECT_EQ(test::header_of(rig.file(kIndexName)).update_flag(), 0xFF);

    Rig next;
    carry_over(next, rig);
    EXPECT_EQ(open_file(next.e, kIndex, kIndexName, 0), HEADER_STATE_ERR);
  }
}

TEST(ExamineIndexFile, CrashAtAnyChangeLeavesFilesTheNextRunRepairs) {
  // An index file of another shape is there before the run, so that its removal is a change too.
  const Line line{6, 0, 1, 2, 512, 0};
  Rig old;
  old.file(kDataName) = data_file();
  const Line old_line{7, 0, 1, 0, 512, 0};
  prepare(old, old_line);
  ASSERT_EQ(examine(old, old_line), kOk);

  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    Rig rig;
    carry_over(rig, old);
    prepare(rig, line);
    rig.os.crash_at_change = n;
    bool crashed = false;
    try {
      EXPECT_EQ(index_step(rig, line), kOk);
    } catch (const test::Crash&) {
      crashed = true;
    }

    // The next run, over whatever the stop left, ends with every member complete, whether it
    // keeps the file or builds it again.
    Rig next;
    carry_over(next, rig);
    prepare(next, line);
    ASSERT_EQ(index_step(next, line), kOk) << next.os.console;
    const Bytes& file = next.file(kIndexName);
    EXPECT_EQ(test::sound_entries(next.e, file, 0), host_entries());
    EXPECT_EQ(test::sound_entries(next.e, file, 1).size(), 4u);
    EXPECT_EQ(test::sound_entries(next.e, file, 2), member2_entries());
    if (!crashed) {
      EXPECT_EQ(next.os.console, kKept);
      break;
    }
    ASSERT_LT(n, 10000);
  }
}

}  // namespace
}  // namespace qv
