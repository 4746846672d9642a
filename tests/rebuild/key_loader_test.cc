// The batch key load and its record readers: where the scan starts and what it passes over,
// when batches are inserted, variable-length records and the growth of the record buffer, the
// errors that end a load, and the count of rejected duplicates. Every loaded index is walked.
#include "rebuild/key_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "files/file_open.h"
#include "files/index_create.h"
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

// Creates the empty index kIndex as the examination leaves it (created, closed, re-opened) and
// loads it from data file kData.
Status create_and_load(Rig& rig, std::int16_t kl, std::int16_t key_type, std::int16_t duplicates,
                       std::uint16_t index_mode = 0) {
  Engine& e = rig.e;
  EXPECT_EQ(create_index_file(e, kIndex, kIndexName, kl, key_type, duplicates, 0, 512, 0), kOk);
  EXPECT_EQ(close_file(e, kIndex), kOk);
  EXPECT_EQ(open_file(e, kIndex, kIndexName, index_mode), kOk);
  return load_keys(rig.pool, rig.r, kIndex, kData, kDataName);
}

// Closes the loaded index and returns its walked entries.
std::vector<Entry> closed_entries(Rig& rig) {
  EXPECT_EQ(close_file(rig.e, kIndex), kOk);
  return test::sound_entries(rig.e, rig.file(kIndexName));
}

std::string number(int value, int width) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

TEST(LoadKeys, ScansFixedFileFromFirstSlotAndPassesDeletedRecordsOver) {
  struct Case {
    std::uint16_t record_length;
    std::uint32_t first;
  };
  for (const Case c : {Case{50, 150}, Case{100, 200}, Case{128, 128}, Case{300, 300}}) {
    SCOPED_TRACE(c.record_length);
    Rig rig;
    Bytes deleted = text("ZZ");
    deleted[0] = 0xFF;
    rig.file(kDataName) = test::fixed_data_file(c.record_length, {text("BB"), deleted, text("AA")});
    const Bytes before = rig.file(kDataName);
    rig.size_record_buffer(c.record_length);
    define_key(rig.r, kIndex, kData, {segment(0, 2)});

    ASSERT_EQ(create_and_load(rig, 6, 0, 1), kOk);
    EXPECT_EQ(rig.e.errors.rebuild_error, 0);
    EXPECT_EQ(rig.e.errors.rebuild_error_file, kData);
    EXPECT_EQ(rig.os.console, "with Batch Size = 2729.\n B1 ");
    const std::uint32_t third = c.first + 2u * c.record_length;
    EXPECT_EQ(closed_entries(rig),
              (std::vector<Entry>{{test::with_position(text("AA"), third), third},
                                  {test::with_position(text("BB"), c.first), c.first}}));
    // The load closed the data file and changed nothing in it but the stored mode (2).
    EXPECT_EQ(rig.e.file_blocks[kData].status, 'n');
    Bytes after = rig.file(kDataName);
    EXPECT_EQ(test::header_of(after).file_mode(), kModePermanent);
    after[8] = before[8];
    after[9] = before[9];
    EXPECT_EQ(after, before);
  }
}

TEST(LoadKeys, FullBatchIsInsertedOnlyWhenAFurtherKeyArrives) {
  struct Case {
    std::int16_t kl;
    int keys;
    std::string console;
  };
  const std::string i15 = test::repeat("i", 15);
  const Case cases[] = {
      {10, 0, "with Batch Size = 2046.\n"},
      {10, 1, "with Batch Size = 2046.\n B1 "},
      {10, 2046, "with Batch Size = 2046.\n" + i15 + " B1 "},
      {10, 2047, "with Batch Size = 2046.\n" + i15 + " B1  B2 "},
      {10, 4093, "with Batch Size = 2046.\n" + i15 + " B1 " + test::repeat("i", 16) + " B2  B3 "},
      {32, 2000, "with Batch Size = 861.\niiiiii B1 iiiiiii B2 ii B3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Rig rig;
    // Distinct keys in a shuffled order, so that every batch is really sorted.
    std::vector<int> values(static_cast<std::size_t>(c.keys));
    for (int v = 0; v < c.keys; ++v) values[static_cast<std::size_t>(v)] = v * 7 + 3;
    std::mt19937 shuffle(12345);
    std::shuffle(values.begin(), values.end(), shuffle);
    const auto record_length = static_cast<std::uint16_t>(c.kl + 2);
    std::vector<Bytes> records;
    std::vector<Entry> expected;
    const std::uint32_t first = first_slot_position(record_length);
    for (std::size_t s = 0; s < values.size(); ++s) {
      const Bytes key = text(number(values[s], c.kl));
      records.push_back(key);
      expected.push_back({key, first + static_cast<std::uint32_t>(s) * record_length});
    }
    rig.file(kDataName) = test::fixed_data_file(record_length, records);
    rig.size_record_buffer(record_length);
    define_key(rig.r, kIndex, kData, {segment(0, c.kl)});

    ASSERT_EQ(create_and_load(rig, c.kl, 0, 0), kOk);
    EXPECT_EQ(rig.os.console, c.console);
    EXPECT_EQ(closed_entries(rig), test::sorted(expected));
  }
}

// A full batch is sorted on a thread of its own while the next batch is read and the batch before
// inserted, and the records of a fixed-length file are read a window at a time. The load must end
// exactly as one batch after another, record by record, ends it: the same console, the same code,
// the same index, also when a read ends the load in the first key of a batch or just after it, or
// when a write of the index fails. One batch after another is what the load does when its second
// batch area cannot be had (the second allocation of a load of a fixed-length file), and record
// by record when its window cannot be had (the first), so each case runs three ways.
TEST(LoadKeys, BatchesSortedAsideEndTheLoadAsBatchesOneAfterAnother) {
  constexpr std::int16_t kl = 10;  // 2046 keys a batch
  constexpr std::uint16_t kRecordLength = kl + 2;
  struct Case {
    const char* name;
    int records;        // whole records
    bool cut;           // a record cut short follows them: its read fails
    int failing_write;  // 0: none; else the n-th write from the index's creation on fails
  };
  const Case cases[] = {
      {"six batches", 5 * 2046 + 700, false, 0},
      {"a read fails at the first key of batch 2", 2046, true, 0},
      {"a read fails at the second key of batch 2", 2047, true, 0},
      {"a read fails in batch 4", 3 * 2046 + 1000, true, 0},
      {"a write of the index fails in batch 4", 5 * 2046 + 700, false, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> records;
    for (int v = 0; v < c.records + (c.cut ? 1 : 0); ++v) {
      records.push_back(text(number((v * 7919) % 100003, kl)));
    }
    Bytes data = test::fixed_data_file(kRecordLength, records);
    if (c.cut) data.resize(data.size() - kRecordLength / 2);
    struct Outcome {
      Status code;
      std::string console;
      Bytes index;
      bool fired;
    };
    // `refused`: the load's allocation that fails (0 none, 1 the window, 2 the second area).
    auto load = [&](int refused) {
      Rig rig;
      rig.file(kDataName) = data;
      rig.size_record_buffer(kRecordLength);
      define_key(rig.r, kIndex, kData, {segment(0, kl)});
      if (refused != 0) rig.os.fail_alloc_at = rig.os.alloc_calls + refused;
      if (c.failing_write != 0) rig.os.fail_write_at = rig.os.write_calls + c.failing_write;
      const Status code = create_and_load(rig, kl, 0, 0);
      // The knob is cleared when it fires: the load asked for that block and got none.
      const bool fired = refused != 0 && rig.os.fail_alloc_at == 0;
      (void)close_file(rig.e, kIndex);
      return Outcome{code, rig.os.console, rig.file(kIndexName), fired};
    };
    const Outcome aside = load(0);
    const Outcome in_turn = load(2);
    const Outcome one_by_one = load(1);
    // Only a load that reaches a second batch asks for the area.
    EXPECT_EQ(in_turn.fired, c.records > 2046);
    EXPECT_TRUE(one_by_one.fired);
    for (const Outcome* other : {&in_turn, &one_by_one}) {
      EXPECT_EQ(aside.code, other->code);
      EXPECT_EQ(aside.console, other->console);
      EXPECT_TRUE(aside.index == other->index);
    }
    EXPECT_EQ(aside.code != kOk, c.cut || c.failing_write != 0) << aside.console;
  }
}

TEST(LoadKeys, NullKeysAreNotIndexed) {
  Rig rig;
  rig.file(kDataName) = test::fixed_data_file(
      20, {text("   first"), text("AB second"), text("   third"), text("CD fourth")});
  rig.size_record_buffer(20);
  // A segment of three blanks is a null key; the position suffix does not count.
  define_key(rig.r, kIndex, kData, {segment(0, 3)}, 1, ' ');
  ASSERT_EQ(create_and_load(rig, 7, 0, 1), kOk);
  EXPECT_EQ(rig.os.console, "with Batch Size = 2519.\n B1 ");
  const std::uint32_t first = 140;
  EXPECT_EQ(closed_entries(rig),
            (std::vector<Entry>{{test::with_position(text("AB "), first + 20), first + 20},
                                {test::with_position(text("CD "), first + 60), first + 60}}));

  // When every key is null no batch is started: no batch mark, an empty index.
  Rig blank;
  blank.file(kDataName) = test::fixed_data_file(20, {text("   a"), text("   b")});
  blank.size_record_buffer(20);
  define_key(blank.r, kIndex, kData, {segment(0, 3)}, 1, ' ');
  ASSERT_EQ(create_and_load(blank, 7, 0, 1), kOk);
  EXPECT_EQ(blank.os.console, "with Batch Size = 2519.\n");
  EXPECT_EQ(blank.e.file_blocks[kIndex].header.active_count(), 0);
  EXPECT_TRUE(closed_entries(blank).empty());
}

TEST(LoadKeys, ReadsVariableRecordsAndGrowsTheRecordBuffer) {
  constexpr std::uint16_t kNodeSize = 256;
  // Records: a fixed part of 4 bytes, then fields ended by zero bytes. The key is field 1 of the
  // variable part, 5 bytes, with the record position.
  const Bytes a = text(std::string("FIX1AB\0CDE\0", 11));
  const Bytes b = text(std::string("FIX2X\0", 6) + std::string(40, 'L') + std::string(1, '\0'));
  const Bytes c = text(std::string("FIX3Q\0", 6));  // no field 1
  const std::vector<test::VarArea> areas = {
      test::record_area(a, 16), test::free_area(20),      test::VarArea{kMarkNode, kNodeSize, {}},
      test::record_area(b),     test::record_area(c, 30), test::free_area(10),
  };
  const std::vector<std::uint32_t> at = test::area_positions(kNodeSize, areas);
  ASSERT_EQ(at[0], 262u);  // the first mark lies at node_size, the first record behind it

  Rig rig(2);
  rig.file(kDataName) = test::variable_data_file(kNodeSize, 4, areas);
  rig.size_record_buffer(4);  // the data file line's record length: the fixed part
  define_key(rig.r, kIndex, kData, {segment(1, 5, 4)});
  ASSERT_EQ(create_and_load(rig, 9, 0, 1), kOk);
  EXPECT_EQ(rig.os.console, "with Batch Size = 2183.\n B1 ");
  // Grown twice, each time to exactly the record's used_length.
  EXPECT_EQ(rig.r.record_buffer_size, 47);
  // Record c is shorter than b, whose bytes are still in the buffer behind it: its missing field
  // reads as spaces, not as b's letters.
  EXPECT_EQ(closed_entries(rig),
            (std::vector<Entry>{{test::with_position(text("     "), at[4]), at[4]},
                                {test::with_position(text("CDE  "), at[0]), at[0]},
                                {test::with_position(text("LLLLL"), at[3]), at[3]}}));
  EXPECT_EQ(test::header_of(rig.file(kDataName)).file_mode(), kModePermanent | kModeVariable);
}

// The areas of a variable-length file are read a window of 64 KiB at a time, and an area that the
// window cannot give is read on its own. The load must end as reading each area on its own ends it
// (which it does when its window cannot be had: the first allocation of a variable-length load):
// the same console, code and index, with records, free areas and nodes across the windows'
// edges, a record that runs past the end of a file cut short, and a mark of no kind in the
// middle of the file.
TEST(LoadKeys, VariableAreasReadInWindowsAsOneByOne) {
  constexpr std::uint16_t kNodeSize = 256;
  std::vector<test::VarArea> areas;
  std::mt19937 rng(5);
  for (int v = 0; v < 3000; ++v) {
    // A fixed part, a filler field, and the key's field at the record's end, so that records
    // and keys lie across the windows' edges.
    const int filler = static_cast<int>(rng() % 300);
    Bytes record = text("FIXD");
    record.insert(record.end(), static_cast<std::size_t>(filler),
                  static_cast<std::uint8_t>('a' + v % 26));
    record.push_back(0);
    const Bytes key = text(number((v * 7919) % 100003, 8));
    record.insert(record.end(), key.begin(), key.end());
    const auto slack = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() % 40 : 0);
    areas.push_back(test::record_area(record, static_cast<std::uint16_t>(record.size() + slack)));
    if (v % 97 == 5) areas.push_back(test::free_area(static_cast<std::uint16_t>(20 + v % 300)));
    if (v % 401 == 7) areas.push_back(test::VarArea{kMarkNode, kNodeSize, {}});
  }
  const Bytes whole = test::variable_data_file(kNodeSize, 4, areas);
  Bytes cut = whole;
  cut.resize(cut.size() - 5);  // the last record's last bytes are missing
  Bytes bad_mark = whole;
  const std::uint32_t middle = test::area_positions(kNodeSize, areas)[1700];
  bad_mark[middle - kRecordMarkSize] = 0x12;
  struct Case {
    const char* name;
    const Bytes* data;
    Status code;
  };
  const Case cases[] = {
      {"whole", &whole, kOk},
      {"cut short", &cut, BAD_MARK_ERR},
      {"a mark of no kind", &bad_mark, BAD_MARK_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      Status code;
      std::string console;
      Bytes index;
      std::uint16_t buffer_size;
    };
    auto load = [&](bool window) {
      Rig rig;
      rig.file(kDataName) = *c.data;
      rig.size_record_buffer(4);
      define_key(rig.r, kIndex, kData, {segment(1, 8, 4)});
      if (!window) rig.os.fail_alloc_at = rig.os.alloc_calls + 1;
      const Status code = create_and_load(rig, 8, 0, 0);
      if (!window) {
        EXPECT_EQ(rig.os.fail_alloc_at, 0) << "the load asked for its window";
      }
      (void)close_file(rig.e, kIndex);
      return Outcome{code, rig.os.console, rig.file(kIndexName), rig.r.record_buffer_size};
    };
    const Outcome windowed = load(true);
    const Outcome alone = load(false);
    EXPECT_EQ(windowed.code, c.code);
    EXPECT_EQ(alone.code, c.code);
    EXPECT_EQ(windowed.console, alone.console);
    EXPECT_TRUE(windowed.index == alone.index);
    EXPECT_EQ(windowed.buffer_size, alone.buffer_size);
  }
}

TEST(LoadKeys, FailuresEndTheLoadWithTheirCode) {
  const Bytes fixed = test::fixed_data_file(10, {text("AA"), text("BB")});
  Bytes short_fixed = fixed;
  short_fixed.resize(short_fixed.size() - 3);  // the header still counts the last 3 bytes
  Bytes zero_length = fixed;
  zero_length[4] = 0;
  zero_length[5] = 0;
  const auto variable = [](std::uint16_t mark, int used) {
    return test::variable_data_file(
        256, 4, {test::record_area(text("FIX1AA")), test::VarArea{mark, 12, text("FIX2BB"), used}});
  };

  struct Case {
    const char* name;
    Bytes data;  // empty: no data file
    bool variable;
    int fail_alloc;  // allocation that fails, counted from the load's start
    std::uint16_t index_mode;
    Status code;
    std::int16_t file;
    const char* console;
  };
  const Case cases[] = {
      {"missing data file", {}, false, 0, 0, OPEN_FAILED_ERR, kData, ""},
      {"record beyond the file's end", short_fixed, false, 0, 0, READ_FAILED_ERR, kData,
       "with Batch Size = 2729.\n"},
      {"record length 0", zero_length, false, 0, 0, DATA_LINE_ERR, kData,
       "with Batch Size = 2729.\n"},
      {"damaged mark", variable(0xFCFC, -1), true, 0, 0, BAD_MARK_ERR, kData,
       "with Batch Size = 2729.\n"},
      {"empty record", variable(kMarkActive, 0), true, 0, 0, EMPTY_RECORD_ERR, kData,
       "with Batch Size = 2729.\n"},
      // The load's first allocation is its window; the buffer's growth the second.
      {"record buffer cannot grow", variable(kMarkActive, -1), true, 2, 0, NO_RECORD_BUFFER_ERR,
       kData, "with Batch Size = 2729.\n"},
      {"read-only index", fixed, false, 0, kModeReadOnly, READ_ONLY_ERR, kIndex,
       "with Batch Size = 2729.\n\nADDKEY terminating with code 54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2);
    if (!c.data.empty()) rig.file(kDataName) = c.data;
    rig.size_record_buffer(c.variable ? 4 : 10);
    define_key(rig.r, kIndex, kData, {segment(c.variable ? 4 : 0, 2)});
    if (c.fail_alloc != 0) rig.os.fail_alloc_at = rig.os.alloc_calls + c.fail_alloc;
    EXPECT_EQ(create_and_load(rig, 6, 0, 1, c.index_mode), c.code);
    EXPECT_EQ(rig.e.errors.rebuild_error, c.code);
    EXPECT_EQ(rig.e.errors.rebuild_error_file, c.file);
    EXPECT_EQ(rig.os.console, c.console);
    // A failed load leaves the data file open (when it could be opened) for the run to end.
    EXPECT_EQ(rig.e.file_blocks[kData].status, c.data.empty() ? 'n' : 'y');
  }
}

TEST(LoadKeys, RejectedDuplicatesAreCountedPast16Bits) {
  // One key value for every record of an index without duplicates: all but the first are
  // rejected. A 16-bit count would print -32768 for the first case and nothing for the second.
  for (const int rejected : {32768, 65536}) {
    SCOPED_TRACE(rejected);
    Rig rig;
    rig.file(kDataName) = test::fixed_data_file(
        5, std::vector<Bytes>(static_cast<std::size_t>(rejected) + 1, text("K")));
    rig.size_record_buffer(5);
    define_key(rig.r, kIndex, kData, {segment(0, 1)});
    ASSERT_EQ(create_and_load(rig, 1, 0, 0), kOk);
    const std::string& out = rig.os.console;
    const std::string report = "\nDuplicate key rejected for record key K [4b]\n";
    int reports = 0;
    for (std::size_t at = out.find(report); at != std::string::npos;
         at = out.find(report, at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, rejected);
    const std::string warning = "\nWARNING: " + std::to_string(rejected) +
                                " record(s) contained rejected duplicate key values.\n";
    ASSERT_GE(out.size(), warning.size());
    EXPECT_EQ(out.substr(out.size() - warning.size()), warning);
    // Equal keys are not exchanged by the sort: the first record keeps the key.
    EXPECT_EQ(closed_entries(rig), (std::vector<Entry>{{text("K"), 130u}}));
  }
}

// A data file opened the way the loader opens it, for the readers.
struct OpenData {
  Rig rig{2};
  explicit OpenData(const Bytes& file) {
    rig.file(kDataName) = file;
    EXPECT_EQ(open_file(rig.e, kData, kDataName, kModePermanent), kOk);
  }
};

TEST(ReadFixedRecord, ChecksPositionAndBufferBeforeReading) {
  // Three records of 10 bytes from 130; logical_end at 159, then 10 more bytes in the file.
  Bytes file = test::fixed_data_file(10, {text("R1"), text("R2"), text("R3"), text("TAIL")});
  {
    FileHeader h = test::header_of(file);
    h.set_logical_end(159);
    std::copy(h.bytes.begin(), h.bytes.end(), file.begin());
  }
  OpenData open(file);
  Engine& e = open.rig.e;
  std::uint8_t buffer[10] = {};

  struct Case {
    std::int16_t f;
    std::uint32_t p;
    bool buffer;
    Status code;
  };
  const Case cases[] = {
      {kData, 0, true, RECORD_AT_ZERO_ERR},
      {kData, 160, true, BEYOND_END_ERR},
      {kData, 140, false, NO_BUFFER_ERR},
      {kIndex, 140, true, BLOCK_STATE_ERR},
      {kData, 159, true, kOk},  // at logical_end: accepted, the file holds the bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    e.errors.engine_error = 99;
    EXPECT_EQ(read_fixed_record(e, c.f, c.p, c.buffer ? buffer : nullptr), c.code);
    EXPECT_EQ(e.errors.engine_error, c.code);
  }
  ASSERT_EQ(read_fixed_record(e, kData, 140, buffer), kOk);
  EXPECT_EQ(Bytes(buffer, buffer + 10), text("R2        "));
}

TEST(ReadVariableRecord, ChecksTheMarkBeforeReading) {
  const std::vector<test::VarArea> areas = {
      test::record_area(text("FIX1hello"), 12),
      test::VarArea{0xFCFC, 8, text("bad")},
      test::record_area(text("FIX2"), 8),
      test::VarArea{kMarkNode, 8, {}},
      test::VarArea{kMarkActive, 8, text("FIX3"), 0},
  };
  const std::vector<std::uint32_t> at = test::area_positions(256, areas);
  OpenData open(test::variable_data_file(256, 4, areas));
  Engine& e = open.rig.e;
  std::uint8_t buffer[16] = {};

  struct Case {
    std::uint32_t p;
    bool buffer;
    std::uint16_t size;
    Status code;
  };
  const Case cases[] = {
      {0, true, 16, RECORD_AT_ZERO_ERR},
      {at[0], false, 16, NO_BUFFER_ERR},
      {at[1], true, 16, BAD_MARK_ERR},
      {at[0], true, 8, RECORD_TOO_LONG_ERR},
      {at[4], true, 16, EMPTY_RECORD_ERR},
      {at[3], true, 16, NOT_A_RECORD_ERR},
      {at[0], true, 9, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    e.errors.engine_error = 99;
    EXPECT_EQ(read_variable_record(e, kData, c.p, c.buffer ? buffer : nullptr, c.size), c.code);
    EXPECT_EQ(e.errors.engine_error, c.code);
    // The loader's form, given the mark it has read already, answers the same.
    if (c.p == 0) continue;
    RecordMark mark;
    ASSERT_EQ(read_record_mark(e, e.file_blocks[kData], c.p, mark), kOk);
    e.errors.engine_error = 99;
    EXPECT_EQ(read_marked_record(e, kData, c.p, mark, c.buffer ? buffer : nullptr, c.size), c.code);
    EXPECT_EQ(e.errors.engine_error, c.code);
  }
  // Only used_length bytes are read.
  std::fill(std::begin(buffer), std::end(buffer), 0x55);
  ASSERT_EQ(read_variable_record(e, kData, at[2], buffer, 16), kOk);
  EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{'F', 'I', 'X', '2', 0x55, 0x55}));
}

}  // namespace
}  // namespace qv
