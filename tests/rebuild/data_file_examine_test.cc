// The data file examination: header corrections and the decision to rescan, with the exact
// console text, what reaches the disk, the flags for the index step, every refusal, and runs
// stopped part-way that the next run completes.
#include "rebuild/data_file_examine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/check/tree_walker.h"
#include "rebuild/accept_value.h"
#include "tests/rebuild/data_file_rescan_fixture.h"

namespace qv {
namespace {

using test::Bytes;

constexpr const char* kName = "DATA.DAT";
constexpr const char* kExamining = "\n\nExamining data file DATA.DAT.";
constexpr const char* kNoRebuild = "\n\nNo data file rebuild necessary.";
constexpr const char* kRebuilding = "\n\nRebuilding data file.\n";
constexpr const char* kCorrupt = "\nData File is corrupt (flag = -1).";
constexpr const char* kCompacted =
    "\nData File has been compacted. Associated indices must be rebuilt.";

// Five slots of 100 bytes from 200, the second and fourth deleted, with the header of a file
// closed cleanly after its last change: the header already says what a rescan would find.
FileHeader clean_fixed_header() {
  FileHeader h = test::fixed_header(100);
  h.set_active_count(3);
  h.set_delete_chain(500);
  h.set_logical_end(699);
  h.set_physical_end(699);
  h.set_addition_counter(9);
  return h;
}

std::vector<Bytes> fixed_slots() {
  return {test::active_record(100, 'A'), test::deleted_record(100, 0),
          test::active_record(100, 'C'), test::deleted_record(100, 300),
          test::active_record(100, 'E')};
}

Bytes fixed_file(const FileHeader& h) { return test::fixed_file(h, fixed_slots()); }

// One run of the examination over a fake platform, with the record buffer sized as the driver
// sizes it.
struct Examination {
  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;

  explicit Examination(std::map<std::string, Bytes> files, std::int16_t file_count = 4)
      : os(std::move(files)) {
    EXPECT_EQ(start_engine_and_pool(pool, 4, file_count, 2), kOk);
  }

  Status examine(std::int16_t d, const char* name, std::uint16_t record_length,
                 std::uint16_t extension_size = 512, std::uint16_t mode = 0) {
    if (record_length > r.record_buffer_size) {
      release_block(e, r.record_buffer);
      r.record_buffer = static_cast<std::uint8_t*>(zeroed_alloc(e, 1, record_length));
      r.record_buffer_size = record_length;
    }
    return examine_data_file(pool, r, d, name, record_length, extension_size, mode);
  }
};

struct FindingCase {
  const char* name;
  std::function<void(FileHeader&)> damage;
  std::uint16_t line_record_length;
  std::uint16_t line_extension_size;
  std::string console;  // behind the "Examining" line
  std::int16_t rebuilt, compacted, forced;
  // The header expected on disk: the clean header with these changes.
  std::function<void(FileHeader&)> expect;
  bool nothing_written;
};

class ExamineFinding : public ::testing::TestWithParam<FindingCase> {};

TEST_P(ExamineFinding, CorrectsTheHeaderAndRescansWhenNeeded) {
  const FindingCase& c = GetParam();
  // The slots are laid out for the clean header; only the header is damaged.
  Bytes before = fixed_file(clean_fixed_header());
  FileHeader damaged = test::header_of(before);
  c.damage(damaged);
  std::copy(damaged.bytes.begin(), damaged.bytes.end(), before.begin());
  Examination run({{kName, before}});

  ASSERT_EQ(run.examine(1, kName, c.line_record_length, c.line_extension_size), kOk);

  EXPECT_EQ(run.os.console, kExamining + c.console);
  EXPECT_EQ(run.e.errors.rebuild_error, 0);
  EXPECT_EQ(run.e.errors.rebuild_error_file, 1);
  EXPECT_EQ(run.r.data_file_rebuilt, c.rebuilt);
  EXPECT_EQ(run.r.data_file_compacted, c.compacted);
  EXPECT_EQ(run.r.rebuild_forced, c.forced);
  EXPECT_EQ(run.e.file_blocks[1].status, 'n');
  EXPECT_EQ(run.os.open_handles(), 0);
  const Bytes& after = run.os.files[kName];
  if (c.nothing_written) {
    EXPECT_EQ(run.os.write_calls, 0);
  }
  FileHeader want = clean_fixed_header();
  c.expect(want);
  EXPECT_EQ(test::header_bytes(test::header_of(after)), test::header_bytes(want));
  test::expect_only_links_changed(before, after, 100);
}

const auto kNone = [](FileHeader&) {};

INSTANTIATE_TEST_SUITE_P(
    Findings, ExamineFinding,
    ::testing::Values(
        FindingCase{"CleanCurrentMatching", kNone, 100, 512, kNoRebuild, 0, 0, 0, kNone, true},
        FindingCase{"LeftOpenForUpdate",
                    [](FileHeader& h) {
                      h.set_update_flag(0xFF);
                      h.set_active_count(1);
                      h.set_delete_chain(0);
                      h.set_logical_end(64);
                    },
                    100, 512,
                    std::string(kCorrupt) + kRebuilding +
                        "\nData file rebuild complete (700 bytes / 3 active records).",
                    1, 0, 0, kNone, false},
        FindingCase{"OtherFlagValue", [](FileHeader& h) { h.set_update_flag(0x80); }, 100, 512,
                    std::string("\nData File is corrupt (flag = -128).") + kRebuilding +
                        "\nData file rebuild complete (700 bytes / 3 active records).",
                    1, 0, 0, kNone, false},
        FindingCase{"Compacted", [](FileHeader& h) { h.set_update_flag('c'); }, 100, 512,
                    std::string(kCompacted) + kNoRebuild, 0, 1, 0, kNone, false},
        FindingCase{"OlderStamp", [](FileHeader& h) { h.set_header_version(96); }, 100, 512,
                    std::string(kRebuilding) +
                        "\nData file rebuild complete (700 bytes / 3 active records).",
                    1, 0, 1, kNone, false},
        // The header takes the line's record length and the file is scanned with it.
        FindingCase{"RecordLengthDiffers", [](FileHeader& h) { h.set_record_length(80); }, 100, 512,
                    std::string(kRebuilding) +
                        "\nData file rebuild complete (700 bytes / 3 active records).",
                    1, 0, 1, kNone, false},
        FindingCase{"ExtensionSizeDiffers", kNone, 100, 300, kNoRebuild, 0, 0, 0,
                    [](FileHeader& h) { h.set_extension_size(300); }, false},
        FindingCase{"MembersRecorded",
                    [](FileHeader& h) {
                      h.set_member_count(2);
                      h.set_member_number(1);
                    },
                    100, 512, kNoRebuild, 0, 0, 0, kNone, false},
        FindingCase{"FileTypeOfAVariableFile", [](FileHeader& h) { h.set_file_type(2); }, 100, 512,
                    kNoRebuild, 0, 0, 0, kNone, false},
        // Stamp 79 carries no mode, node size, key length or member figures.
        FindingCase{"Stamp79",
                    [](FileHeader& h) {
                      h.set_header_version(79);
                      h.set_file_mode(kModePermanent);
                      h.set_node_size(512);
                      h.set_key_length(12);
                    },
                    100, 512,
                    std::string(kRebuilding) +
                        "\nData file rebuild complete (700 bytes / 3 active records).",
                    1, 0, 1, kNone, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExamineVariableBit, MismatchStopsWith122AndWritesNothing) {
  struct BitCase {
    const char* name;
    std::function<void(FileHeader&)> header;
    std::uint16_t line_mode;
  };
  for (const BitCase& c :
       {BitCase{"VariableLineForAFixedFile", [](FileHeader&) {}, kModeVariable},
        BitCase{"FixedLineForAVariableFile",
                [](FileHeader& h) {
                  h.set_file_mode(kModeVariable);
                  h.set_file_type(kFileTypeVariable);
                },
                0},
        // A header of stamp 79 carries no mode: read as 0, whatever its bytes say.
        BitCase{"Stamp79ReadsAsFixed",
                [](FileHeader& h) {
                  h.set_header_version(79);
                  h.set_file_mode(kModeVariable);
                  h.set_file_type(kFileTypeVariable);
                },
                kModeVariable}}) {
    SCOPED_TRACE(c.name);
    FileHeader h = clean_fixed_header();
    h.set_update_flag(0xFF);  // would be rescanned, but the check comes first
    h.set_extension_size(100);
    c.header(h);
    const Bytes before = fixed_file(h);
    Examination run({{kName, before}});
    EXPECT_EQ(run.examine(1, kName, 100, 512, c.line_mode), FILE_FORMAT_ERR);
    EXPECT_EQ(run.e.errors.rebuild_error, FILE_FORMAT_ERR);
    EXPECT_EQ(run.e.errors.rebuild_error_file, 1);
    EXPECT_EQ(run.os.console, std::string(kExamining) + kCorrupt);
    EXPECT_EQ(run.os.write_calls, 0);
    EXPECT_EQ(run.os.files[kName], before);
    EXPECT_EQ(run.e.file_blocks[1].status, 'y');  // left open: the run ends here
  }
}

// rebuild_forced is run-wide: after a file with an older stamp every later file is rescanned.
TEST(ExamineForced, OlderStampRescansEveryLaterFile) {
  FileHeader old = clean_fixed_header();
  old.set_header_version(96);
  Examination run({{"A.DAT", fixed_file(old)},
                   {"B.DAT", fixed_file(clean_fixed_header())},
                   {"C.DAT", fixed_file(clean_fixed_header())}});
  const std::string rebuilt =
      std::string(kRebuilding) + "\nData file rebuild complete (700 bytes / 3 active records).";
  std::string want;
  int d = 0;
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) {
    ASSERT_EQ(run.examine(static_cast<std::int16_t>(d++), name, 100), kOk);
    EXPECT_EQ(run.r.data_file_rebuilt, 1) << name;
    want += std::string("\n\nExamining data file ") + name + "." + rebuilt;
  }
  EXPECT_EQ(run.os.console, want);
  // The clean files were rewritten only in their header, which is the same again.
  EXPECT_EQ(run.os.files["B.DAT"], fixed_file(clean_fixed_header()));
}

TEST(ExamineOlderFormat, Stamp95VariableFileGetsItsByteLimitsBeforeTheRescan) {
  FileHeader h = test::variable_header(256);
  h.set_header_version(95);
  h.set_leaf_max_keys(40);
  h.set_branch_byte_limit(0);
  h.set_leaf_byte_limit(0);
  Examination run({{kName, test::variable_file(h, {test::free_area(100), test::free_area(50)})}});
  run.os.crash_at_change = 2;  // the first mark write of the rescan, behind the header write
  EXPECT_THROW((void)run.examine(1, kName, 10, 256, kModeVariable), test::Crash);
  const FileHeader on_disk = test::header_of(run.os.files[kName]);
  EXPECT_EQ(on_disk.header_version(), 97);
  EXPECT_EQ(on_disk.update_flag(), 0xFF);
  EXPECT_EQ(on_disk.branch_byte_limit(), 242);
  EXPECT_EQ(on_disk.leaf_byte_limit(), 234);
}

TEST(ExamineVariable, ReportsTheSizeWithTheNewIndexAndNoRecordCount) {
  FileHeader h = test::variable_header(256);
  h.set_update_flag(0xFF);
  Examination run({{kName, test::variable_file(h, {test::free_area(100), test::free_area(50)})}});
  ASSERT_EQ(run.examine(1, kName, 10, 256, kModeVariable), kOk);
  EXPECT_EQ(run.os.console, std::string(kExamining) + kCorrupt + kRebuilding +
                                "\nData file rebuild complete (680 bytes).");
  EXPECT_EQ(run.r.data_file_rebuilt, 1);
  const FileHeader on_disk = test::header_of(run.os.files[kName]);
  EXPECT_EQ(on_disk.update_flag(), 0);
  EXPECT_EQ(on_disk.logical_end(), 679u);
  EXPECT_EQ(on_disk.active_count(), 1);
  // The one free area, of 156 bytes at 262, is the one entry of a sound free-space index.
  std::vector<std::pair<Bytes, std::uint32_t>> entries;
  const TreeWalk walk = walk_file_image(
      run.e, run.os.files[kName], 0, [&](const std::uint8_t* key, std::uint32_t position) {
        entries.emplace_back(Bytes(key, key + kSpaceKeyLength), position);
      });
  EXPECT_TRUE(walk.sound()) << walk.report();
  EXPECT_EQ(entries, (std::vector<std::pair<Bytes, std::uint32_t>>{
                         {Bytes{0x00, 0x9C, 0x00, 0x00, 0x01, 0x06}, 262}}));
}

struct RefusalCase {
  const char* name;
  std::function<void(Examination&)> arrange;
  Status want;
  std::string console;
};

class ExamineRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExamineRefusal, StopsWithTheCodeAndFileNumber) {
  const RefusalCase& c = GetParam();
  Examination run({{kName, fixed_file(clean_fixed_header())}});
  c.arrange(run);
  EXPECT_EQ(run.examine(2, kName, 100, 300), c.want);
  EXPECT_EQ(run.e.errors.rebuild_error, c.want);
  EXPECT_EQ(run.e.errors.rebuild_error_file, 2);
  EXPECT_EQ(run.os.console, kExamining + c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ExamineRefusal,
    ::testing::Values(
        RefusalCase{"BlockInUse", [](Examination& run) { run.e.file_blocks[2].status = 'y'; },
                    BLOCK_STATE_ERR, ""},
        RefusalCase{"MissingFile", [](Examination& run) { run.os.files.erase(kName); },
                    OPEN_FAILED_ERR, ""},
        RefusalCase{"ShortHeader", [](Examination& run) { run.os.files[kName].resize(40); },
                    READ_FAILED_ERR, ""},
        RefusalCase{"HeaderWriteFails", [](Examination& run) { run.os.fail_write_at = 1; },
                    WRITE_FAILED_ERR, ""},
        RefusalCase{"CloseFails",
                    [](Examination& run) { run.os.fail_close_at = run.os.close_calls + 1; },
                    CLOSE_FAILED_ERR, kNoRebuild}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExamineRefusals, AFailedHeaderReadReleasesTheHandle) {
  Examination run({{kName, Bytes(40, 0)}});
  EXPECT_EQ(run.examine(1, kName, 100), READ_FAILED_ERR);
  EXPECT_EQ(run.os.open_handles(), 0);
  EXPECT_EQ(run.e.file_blocks[1].status, 'n');
}

// A file longer than any position reaches (zero-extended past 2 GiB, say) is refused with 39 right
// after its open: not a byte of it is read or written, and the handle is released, even when its
// header asks for a rescan that would take the zeros for records. A file of exactly that size,
// whose last byte has the largest position, is examined as any other.
TEST(ExamineRefusals, AFileLongerThanAnyPositionIsRefusedUntouched) {
  const struct {
    const char* name;
    long long size;
    std::uint8_t flag;
    Status want;
    std::string console;
  } cases[] = {
      {"a byte too long", static_cast<long long>(kLargestFileSize) + 1, kUpdateFlagInProgress,
       FILE_TOO_LARGE_ERR, ""},
      {"3 GiB", 3LL << 30, kUpdateFlagInProgress, FILE_TOO_LARGE_ERR, ""},
      {"3 GiB, closed clean", 3LL << 30, kUpdateFlagClean, FILE_TOO_LARGE_ERR, ""},
      {"the largest size", static_cast<long long>(kLargestFileSize), kUpdateFlagClean, kOk,
       kNoRebuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = clean_fixed_header();
    h.set_update_flag(c.flag);
    const Bytes before = fixed_file(h);
    Examination run({{kName, before}});
    run.os.sparse_size[kName] = c.size;
    EXPECT_EQ(run.examine(1, kName, 100), c.want);
    EXPECT_EQ(run.e.errors.rebuild_error, c.want);
    EXPECT_EQ(run.e.errors.rebuild_error_file, 1);
    EXPECT_EQ(run.os.console, kExamining + c.console);
    EXPECT_EQ(run.os.files[kName], before);
    EXPECT_EQ(run.os.write_calls, 0);
    EXPECT_EQ(run.os.open_handles(), 0);
    EXPECT_EQ(run.e.file_blocks[1].status, 'n');
    if (c.want != kOk) {
      EXPECT_EQ(run.os.read_calls, 0);
    }
  }
}

// A damaged header that claims to be an index with members: only the 64-byte header is read,
// so a file too short for member headers is still repaired, and the blocks behind it stay free.
TEST(ExamineOlderFormat, HeaderClaimingMembersIsRepairedNotRefused) {
  FileHeader h = clean_fixed_header();
  h.set_file_type(kFileTypeIndex);
  h.set_member_count(31);
  Examination run({{kName, fixed_file(h)}}, 40);
  ASSERT_EQ(run.examine(1, kName, 100), kOk);
  EXPECT_EQ(run.os.console, std::string(kExamining) + kNoRebuild);
  EXPECT_EQ(test::header_bytes(test::header_of(run.os.files[kName])),
            test::header_bytes(clean_fixed_header()));
  for (int k = 2; k < 40; ++k) {
    EXPECT_EQ(run.e.file_blocks[k].status, 'n');
    EXPECT_EQ(test::header_bytes(run.e.file_blocks[k].header), Bytes(kFileHeaderSize, 0));
  }
}

// A rescan that fails leaves update_flag 0xFF on disk, and the run reports the failure.
TEST(ExamineStops, FailedRescanLeavesTheFileFlagged) {
  FileHeader h = clean_fixed_header();
  h.set_update_flag(0xFF);
  Examination run({{kName, fixed_file(h)}});
  run.os.short_read_at = 3;  // header read, first slot, then the second slot
  EXPECT_EQ(run.examine(1, kName, 100), READ_FAILED_ERR);
  EXPECT_EQ(run.e.errors.rebuild_error_file, 1);
  EXPECT_EQ(run.os.console, std::string(kExamining) + kCorrupt + kRebuilding);
  EXPECT_EQ(test::header_of(run.os.files[kName]).update_flag(), 0xFF);
}

// Stops of every kind at every write: each run that stops leaves the file flagged, and one more
// run over what it left gives the same file as a run that never stopped.
TEST(ExamineStops, NextRunCompletesAFixedRepairStoppedAtAnyWrite) {
  FileHeader h = clean_fixed_header();
  h.set_update_flag(0xFF);
  h.set_delete_chain(0x1234);
  const Bytes damaged = test::fixed_file(
      h, {test::active_record(100, 'A'), test::deleted_record(100), test::deleted_record(100),
          test::active_record(100, 'D'), test::deleted_record(100)});
  Examination clean_run({{kName, damaged}});
  ASSERT_EQ(clean_run.examine(1, kName, 100), kOk);
  const Bytes repaired = clean_run.os.files[kName];

  for (const bool crash : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << (crash ? "crash at change " : "failed write ") << n);
      Examination first({{kName, damaged}});
      if (crash) {
        first.os.crash_at_change = n;
      } else {
        first.os.fail_write_at = n;
      }
      Status rc = kOk;
      try {
        rc = first.examine(1, kName, 100);
      } catch (const test::Crash&) {
        rc = -1;
      }
      if (!first.os.fired) {
        EXPECT_EQ(rc, kOk);
        EXPECT_EQ(first.os.files[kName], repaired);
        break;
      }
      EXPECT_NE(rc, kOk);
      EXPECT_EQ(test::header_of(first.os.files[kName]).update_flag(), 0xFF);
      Examination second({{kName, first.os.files[kName]}});
      ASSERT_EQ(second.examine(1, kName, 100), kOk);
      EXPECT_EQ(second.os.files[kName], repaired);
    }
  }
}

// The 8-bit form: the field agrees when it holds the value's low 8 bits (0xFF holds -1 and 255
// alike); otherwise those bits are stored.
TEST(AcceptValue, ReportsWhetherTheFieldHeldTheValueAndStoresIt) {
  struct Case8 {
    std::uint8_t field;
    std::int16_t value;
    std::int16_t result;
    std::uint8_t stored;
  };
  for (const Case8 c :
       {Case8{0xFF, -1, 1, 0xFF}, Case8{0xFF, 255, 1, 0xFF}, Case8{0x01, 257, 1, 0x01},
        Case8{0x10, 0x10, 1, 0x10}, Case8{0x00, 0x1234, 0, 0x34}, Case8{0x80, 127, 0, 0x7F},
        Case8{0x7F, -129, 1, 0x7F}}) {
    SCOPED_TRACE(c.value);
    std::uint8_t field = c.field;
    EXPECT_EQ(accept_value_8(field, c.value, "key type"), c.result);
    EXPECT_EQ(field, c.stored);
  }
  std::uint16_t length = 80;
  EXPECT_EQ(accept_value(length, 100, "data record length"), 0);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(accept_value(length, 100, "data record length"), 1);
  std::int16_t count = -1;
  EXPECT_EQ(accept_value(count, static_cast<std::int16_t>(-1), "member count"), 1);
  EXPECT_EQ(accept_value(count, static_cast<std::int16_t>(3), "member count"), 0);
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace qv
