// The whole rebuild, run as the real program in a fresh directory: every console output is
// compared whole, and every index file the run leaves is walked, member by member, with each
// entry checked against the data record it points to; the checker then finds the whole set
// consistent.
// The expected text of a key load is worked out here from the records: each batch of K keys
// sorted by the index's comparison, a duplicate report for every key an index without
// duplicates already holds, an "i" every 128 keys of the load, " B<n> " after each batch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "files/engine.h"
#include "keys/compare.h"
#include "rebuild/batch_area.h"
#include "tests/rebuild/key_loader_fixture.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tests/support/run_program.h"
#include "tools/enginefile/engine_files.h"

namespace qv {
namespace {

namespace ef = qv::enginefile;
using test::Bytes;
using test::Entry;
using test::TempDir;

constexpr const char* kParams = "PARAMS.TXT";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// printf of one long value ("%ld" and its variants).
std::string format(const char* pattern, long value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}
std::string hex_pair(std::uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  return {kHex[b >> 4], kHex[b & 15]};
}

// A key of one record, with the record's position.
struct KeyAt {
  Bytes key;
  std::uint32_t position;
};

// One index (host or member) as the run must leave it.
struct IndexPlan {
  std::string file;
  std::int16_t member = 0;
  std::int16_t key_length = 0;
  std::uint8_t key_type = 0;
  bool duplicates = false;
  std::vector<KeyAt> keys;  // every record's key, in record order; null keys left out
};

// Walks need an engine only for the node layout; nothing is started.
class Checker {
 public:
  Checker() : e_(os_) {}

  // The text a load prints from its "with Batch Size" line to its WARNING line, and the number
  // of entries it leaves.
  std::string load_text(const IndexPlan& s, long* entries) {
    FileControlBlock index{};
    index.header.set_key_length(s.key_length);
    index.header.set_key_type(s.key_type);
    auto less = [&](const Bytes& a, const Bytes& b) {
      return compare_keys(key_rule_of(index.header), a.data(), b.data()) < 0;
    };
    std::set<Bytes, decltype(less)> added(less);
    const std::size_t k = static_cast<std::size_t>(batch_capacity(s.key_length));
    std::string out = "with Batch Size = " + std::to_string(k) + ".\n";
    long progress = 0;
    long rejected = 0;
    int batch = 0;
    for (std::size_t start = 0; start < s.keys.size(); start += k) {
      ++batch;
      std::vector<Bytes> chunk;
      for (std::size_t i = start; i < s.keys.size() && i < start + k; ++i) {
        chunk.push_back(s.keys[i].key);
      }
      // Equal keys print the same report whichever of them comes first.
      std::stable_sort(chunk.begin(), chunk.end(), less);
      for (const Bytes& key : chunk) {
        if (!added.insert(key).second) {
          out += "\nDuplicate key rejected for record key ";
          out.append(key.begin(), key.end());
          out += " [";
          for (std::uint8_t b : key) out += hex_pair(b);
          out += "]\n";
          ++rejected;
        }
        if (++progress % 128 == 0) out += "i";
      }
      out += " B" + std::to_string(batch) + " ";
    }
    if (rejected != 0) {
      out += "\nWARNING: " + std::to_string(rejected) +
             " record(s) contained rejected duplicate key values.\n";
    }
    *entries = static_cast<long>(added.size());
    return out;
  }

  // Walks the index and checks it: sound, each entry the key of the record it points to, the
  // keys those of the records in the index's order (one entry per distinct key when the index
  // takes no duplicates).
  void check(const TempDir& dir, const IndexPlan& s, TreeStats* stats = nullptr) {
    SCOPED_TRACE(s.file + " member " + std::to_string(s.member));
    const Bytes file = dir.read(s.file);
    ASSERT_FALSE(file.empty());
    const std::vector<Entry> entries = test::sound_entries(e_, file, s.member, stats);
    std::map<std::uint32_t, Bytes> key_at;
    for (const KeyAt& k : s.keys) key_at[k.position] = k.key;
    FileControlBlock index{};
    index.header.set_key_length(s.key_length);
    index.header.set_key_type(s.key_type);
    std::vector<Bytes> expected;
    for (const KeyAt& k : s.keys) expected.push_back(k.key);
    std::stable_sort(expected.begin(), expected.end(), [&](const Bytes& a, const Bytes& b) {
      return compare_keys(key_rule_of(index.header), a.data(), b.data()) < 0;
    });
    if (!s.duplicates)
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<Bytes> got;
    for (const Entry& x : entries) {
      got.push_back(x.key);
      const auto it = key_at.find(x.position);
      if (it == key_at.end()) {
        ADD_FAILURE() << "entry " << x << " points to no record with a key";
      } else if (it->second != x.key) {
        ADD_FAILURE() << "entry " << x << " is not the key of its record";
      }
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }

 private:
  test::FakePlatform os_;
  Engine e_;
};

// Console lines of the steps (besides test::kept_data_file and test::kept_index_file).
std::string data_rescanned(const std::string& name, long slots, long bytes, long active,
                           const std::string& finding) {
  return "\n\nExamining data file " + name + "." + finding + "\n\nRebuilding data file.\n" +
         std::string(static_cast<std::size_t>(slots / 128), 'd') +
         "\nData file rebuild complete (" + std::to_string(bytes) + " bytes / " +
         std::to_string(active) + " active records).";
}
const std::string kLeftOpen = "\nData File is corrupt (flag = -1).";
const std::string kCompacted =
    "\nData File has been compacted. Associated indices must be rebuilt.";

std::string index_rebuilt(Checker& c, const IndexPlan& s) {
  long entries = 0;
  const std::string load = c.load_text(s, &entries);
  return "\n\nExamining index file " + s.file + ".\n\nRebuilding index file " + load +
         "\nIndex file rebuild complete (" + std::to_string(entries) + " entries).";
}
std::string member_rebuilt(Checker& c, const IndexPlan& s) {
  long entries = 0;
  const std::string load = c.load_text(s, &entries);
  return "\n\nRebuilding additional index #" + std::to_string(s.member) + " " + load +
         "\nAdditional index member rebuild complete (" + std::to_string(entries) + " entries).";
}

Bytes be32(std::uint32_t v) {
  Bytes b(4);
  store_u32_be(b.data(), v);
  return b;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes slice(const Bytes& record, std::size_t from, std::size_t length) {
  return Bytes(record.begin() + static_cast<long>(from),
               record.begin() + static_cast<long>(from + length));
}
Bytes upper_case_bytes(Bytes b) {
  for (std::uint8_t& c : b) {
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 32);
  }
  return b;
}

// A fixed-length data file: the records, their positions and the file's bytes.
struct FixedSet {
  std::uint16_t record_length;
  std::vector<Bytes> records;  // slot contents; a first byte of 0xFF is a deleted record
  std::uint32_t position(std::size_t slot) const {
    return ef::first_slot(record_length) + static_cast<std::uint32_t>(slot) * record_length;
  }
  Bytes bytes(std::uint16_t extension = 1024) const {
    ef::FixedFile f;
    f.header = ef::fixed_data_header(record_length, extension);
    f.records = records;
    return ef::build_fixed_file(f);
  }
  long active() const {
    long n = 0;
    for (const Bytes& r : records) n += r[0] != 0xFF;
    return n;
  }
  long end() const { return static_cast<long>(position(records.size())); }
  // The keys of the active records: `make` builds the segment bytes; the position follows when
  // the index takes duplicates.
  template <class Make>
  std::vector<KeyAt> keys(bool duplicates, Make make) const {
    std::vector<KeyAt> out;
    for (std::size_t s = 0; s < records.size(); ++s) {
      if (records[s][0] == 0xFF) continue;
      Bytes k = make(records[s]);
      if (duplicates) k = cat(k, be32(position(s)));
      out.push_back({k, position(s)});
    }
    return out;
  }
};

ef::SegmentLine seg(std::int32_t position, std::int32_t length, std::int32_t mode = 0) {
  return ef::SegmentLine{position, length, mode};
}

// A parameter file of one fixed-length data file, number 0, and its indexes, with the default
// start-up line.
ef::ParameterFile one_data_file(const std::string& name, std::int32_t record_length,
                                std::vector<ef::IndexLine> indexes) {
  ef::ParameterFile p;
  p.data_files = {test::data_file_line(0, name, record_length, std::move(indexes))};
  return p;
}

// Writes the parameter file as kParams and runs the program over it.
test::ProgramResult run_with(const TempDir& dir, const ef::ParameterFile& p) {
  dir.write_text(kParams, ef::parameter_text(p));
  return test::run_rebuild(dir, {kParams});
}

// ---------------------------------------------------------------------------------------------
// A realistic set: a fixed-length order file left open for update, with an index of two members
// and a read-only index, and a variable-length notes file whose key comes from its fields.

constexpr std::uint16_t kOrderLength = 40;

FixedSet order_file() {
  FixedSet set{kOrderLength, {}};
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 3) {
      set.records.push_back(ef::deleted_record(kOrderLength));
      continue;
    }
    const int order = (i * 7919) % 3001;  // distinct, shuffled
    std::string r = format("%08ld", order);
    // Customer names repeat and differ in case: the member upper-cases them.
    r += (i % 2 ? "cust" : "CUST") + format("%04ld", i % 450);
    Bytes b = ef::text_record(r, kOrderLength);
    // A signed amount, little-endian, repeating: the member without duplicates rejects repeats.
    const auto amount = static_cast<std::int32_t>((i * 37) % 2001 - 1000);
    store_u32_le(b.data() + 16, static_cast<std::uint32_t>(amount));
    const std::string date = format("2024%04ld", 101 + (i * 13) % 1100);
    std::copy(date.begin(), date.end(), b.begin() + 20);
    set.records.push_back(b);
  }
  return set;
}

Bytes signed_key(const Bytes& record, std::size_t from) {
  Bytes k = {record[from + 3], record[from + 2], record[from + 1], record[from]};
  k[0] = static_cast<std::uint8_t>(k[0] ^ 0x80);
  return k;
}

constexpr std::uint16_t kNoteNode = 256;
constexpr std::uint16_t kNoteFixed = 6;

struct VariableSet {
  std::vector<Bytes> records;
  std::vector<ef::Area> areas() const {
    std::vector<ef::Area> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Some areas are longer than their records.
      out.push_back(
          ef::record_area(records[i], static_cast<std::uint16_t>(records[i].size() + (i % 3) * 5)));
    }
    return out;
  }
  std::uint32_t position(std::size_t i) const {
    std::uint32_t p = kNoteNode + 6;
    for (std::size_t j = 0; j < i; ++j)
      p += static_cast<std::uint32_t>(records[j].size() + (j % 3) * 5) + 6;
    return p;
  }
};

VariableSet note_file() {
  VariableSet set;
  for (int i = 0; i < 600; ++i) {
    std::string r = format("N%05ld", i);
    if (i % 50 == 7) {
      r += std::string("\0\0", 2);  // no title, no author: a null key
    } else {
      r += format("title%ld", i % 97) + std::string(1, '\0');
      r += (i % 5 ? "author" : "Au") + format("%ld", i % 41);
      r += std::string(1, '\0');
      if (i % 11 == 0) r += "a third field that the key does not read" + std::string(1, '\0');
    }
    set.records.push_back(text(r));
  }
  return set;
}

// Field f of the variable part, cut or padded with spaces to `length`.
Bytes field(const Bytes& record, int f, std::size_t length) {
  std::size_t at = kNoteFixed;
  for (int i = 0; i < f && at < record.size(); ++i) {
    while (at < record.size() && record[at] != 0) ++at;
    if (at < record.size()) ++at;
  }
  Bytes out;
  while (at < record.size() && record[at] != 0 && out.size() < length) out.push_back(record[at++]);
  out.resize(length, ' ');
  return out;
}

struct RealisticSet {
  FixedSet orders = order_file();
  VariableSet notes = note_file();

  ef::ParameterFile parameters() const {
    ef::IndexLine ix1 = test::index_line(1, "ORDERS.IX1", 8, {seg(0, 8)});
    ix1.key_type = 4;
    ef::MemberLine customer = test::member_line(12, {seg(8, 8, 2)}, 1);
    customer.key_type = 12;
    ix1.members = {customer, test::member_line(4, {seg(16, 4, 8)})};  // the amount
    ef::IndexLine ix2 = test::index_line(4, "ORDERS.IX2", 12, {seg(20, 8)}, 1);
    ix2.key_type = 8;
    ix2.file_mode = 8;  // read-only for the application; the rebuild still writes it
    ef::IndexLine ix3 = test::index_line(6, "NOTES.IX", 20, {seg(1, 10, 5), seg(0, 6, 4)}, 1);
    ix3.null_key_flag = 1;
    ix3.null_key_char = ' ';
    ef::DataFileLine notes = test::data_file_line(5, "NOTES.VAR", kNoteFixed, {ix3});
    notes.file_mode = 4;
    return test::parameter_file(
        8, 2, {test::data_file_line(0, "ORDERS.DAT", kOrderLength, {ix1, ix2}), notes});
  }

  void write(const TempDir& dir) const {
    ef::FixedFile f;
    f.header = ef::fixed_data_header(kOrderLength);
    f.header.set_update_flag(0xFF);  // left open for update
    f.records = orders.records;
    dir.write("ORDERS.DAT", ef::build_fixed_file(f));
    ef::VariableFile v;
    v.header = ef::variable_data_header(kNoteNode, kNoteFixed);
    v.areas = notes.areas();
    dir.write("NOTES.VAR", ef::build_variable_file(v));
    dir.write_text(kParams, ef::parameter_text(parameters()));
  }

  std::vector<IndexPlan> indexes() const {
    IndexPlan ix1{"ORDERS.IX1",
                  0,
                  8,
                  4,
                  false,
                  orders.keys(false, [](const Bytes& r) { return slice(r, 0, 8); })};
    IndexPlan customer{"ORDERS.IX1",
                       1,
                       12,
                       12,
                       true,
                       orders.keys(true, [](const Bytes& r) {
                         return upper_case_bytes(slice(r, 8, 8)); })};
    IndexPlan amount{"ORDERS.IX1",
                     2,
                     4,
                     0,
                     false,
                     orders.keys(false, [](const Bytes& r) { return signed_key(r, 16); })};
    IndexPlan ix2{"ORDERS.IX2", 0,
                  12,           8,
                  true,         orders.keys(true, [](const Bytes& r) { return slice(r, 20, 8); })};
    IndexPlan ix3{"NOTES.IX", 0, 20, 0, true, {}};
    for (std::size_t i = 0; i < notes.records.size(); ++i) {
      const Bytes author = upper_case_bytes(field(notes.records[i], 1, 10));
      const Bytes title = field(notes.records[i], 0, 6);
      if (author == Bytes(10, ' ') && title == Bytes(6, ' ')) continue;  // null key
      ix3.keys.push_back({cat(cat(author, title), be32(notes.position(i))), notes.position(i)});
    }
    return {ix1, customer, amount, ix2, ix3};
  }
};

TEST(IndexRebuildEndToEnd, RealisticSetIsRepairedAndThenKeptUnchanged) {
  TempDir dir;
  const RealisticSet set;
  set.write(dir);
  Checker c;
  const std::vector<IndexPlan> ix = set.indexes();

  const test::ProgramResult first = test::run_rebuild(dir, {kParams});
  ASSERT_TRUE(first.exited) << first.errors;
  EXPECT_EQ(first.errors, "");
  const std::string expected_first =
      test::run_preamble(kParams) +
      data_rescanned("ORDERS.DAT", 3000, set.orders.end(), set.orders.active(), kLeftOpen) +
      index_rebuilt(c, ix[0]) + member_rebuilt(c, ix[1]) + member_rebuilt(c, ix[2]) +
      index_rebuilt(c, ix[3]) + test::kept_data_file("NOTES.VAR") + index_rebuilt(c, ix[4]) +
      test::run_verdict();
  EXPECT_EQ(first.output, expected_first);
  for (const IndexPlan& s : ix) c.check(dir, s);
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  // The member step opens the file with mode 2, and that mode stays; the read-only bit of
  // ORDERS.IX2's line is not stored.
  EXPECT_EQ(ef::header_at(dir.read("ORDERS.IX1")).file_mode(), kModePermanent);
  EXPECT_EQ(ef::header_at(dir.read("ORDERS.IX2")).file_mode(), 0);

  // The second run finds everything sound: no rescan, every index kept.
  const test::ProgramResult second = test::run_rebuild(dir, {kParams});
  const std::string expected_quiet =
      test::run_preamble(kParams) + test::kept_data_file("ORDERS.DAT") +
      test::kept_index_file("ORDERS.IX1") + test::kept_index_file("ORDERS.IX2") +
      test::kept_data_file("NOTES.VAR") + test::kept_index_file("NOTES.IX") + test::run_verdict();
  EXPECT_EQ(second.output, expected_quiet);
  for (const IndexPlan& s : ix) c.check(dir, s);
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));

  // The third run changes no byte of any file.
  std::map<std::string, Bytes> before;
  for (const std::string& name : dir.list()) before[name] = dir.read(name);
  const test::ProgramResult third = test::run_rebuild(dir, {kParams});
  EXPECT_EQ(third.output, expected_quiet);
  for (const std::string& name : dir.list()) {
    EXPECT_TRUE(dir.read(name) == before[name]) << name << " changed";
  }
  EXPECT_EQ(dir.list().size(), before.size());
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
}

// The write-back cache reserves disk space ahead of a re-created index as it grows; its last
// close gives back what lies past the file's end. Each index the run re-created then takes the
// disk blocks its size needs and not one more (it has no holes: every byte up to its end was
// written), as du reports them. The index itself is proved sound by the checker.
TEST(IndexRebuildEndToEnd, AReCreatedIndexTakesNoDiskSpaceBeyondItsSize) {
  TempDir dir;
  const RealisticSet set;
  set.write(dir);
  const test::ProgramResult run = test::run_rebuild(dir, {kParams});
  ASSERT_TRUE(run.output.ends_with(test::run_verdict())) << run.output << run.errors;
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  for (const char* name : {"ORDERS.IX1", "ORDERS.IX2", "NOTES.IX"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    const long long block = st.st_blksize;
    const long long rounded = (st.st_size + block - 1) / block * block;
    EXPECT_EQ(static_cast<long long>(st.st_blocks) * 512, rounded)
        << st.st_size << " bytes in blocks of " << block;
  }
}

// ---------------------------------------------------------------------------------------------
// A small fixed-length file with one index, for the keep decision.

FixedSet small_file() {
  FixedSet set{24, {}};
  for (int i = 0; i < 300; ++i) {
    set.records.push_back(
        ef::text_record(format("K%06ld", (i * 89) % 300) + "   " + format("%05ld", i % 40), 24));
  }
  return set;
}

// Writes SMALL.DAT, made of small_file(), into `dir`; returns the set.
FixedSet put_small_file(const TempDir& dir) {
  FixedSet set = small_file();
  dir.write("SMALL.DAT", set.bytes());
  return set;
}

struct SmallLine {
  std::int32_t node_sectors = 2;
  std::int32_t key_length = 11;  // 7 bytes and the position
  std::int32_t key_type = 0;
  std::int32_t duplicate_flag = 1;
  std::int32_t extension_size = 512;
  int members = 0;
};

ef::ParameterFile small_parameters(const SmallLine& l) {
  ef::IndexLine x = test::index_line(
      1, "SMALL.IX", l.key_length,
      {seg(0, l.duplicate_flag == 1 ? l.key_length - 4 : l.key_length)}, l.duplicate_flag);
  x.key_type = l.key_type;
  x.extension_size = l.extension_size;
  for (int k = 0; k < l.members; ++k) x.members.push_back(test::member_line(5, {seg(10, 5)}));
  ef::ParameterFile p = one_data_file("SMALL.DAT", 24, {x});
  p.start.node_sectors = l.node_sectors;
  return p;
}

IndexPlan small_plan(const FixedSet& set, const SmallLine& l) {
  const bool dup = l.duplicate_flag == 1;
  const auto length = static_cast<std::size_t>(dup ? l.key_length - 4 : l.key_length);
  return IndexPlan{"SMALL.IX",
                   0,
                   static_cast<std::int16_t>(l.key_length),
                   static_cast<std::uint8_t>(l.key_type),
                   dup,
                   set.keys(dup, [&](const Bytes& r) { return slice(r, 0, length); })};
}

// Runs over SMALL.DAT with the line and returns the output.
test::ProgramResult run_small(const TempDir& dir, const SmallLine& l) {
  return run_with(dir, small_parameters(l));
}

TEST(IndexRebuildEndToEnd, MissingIndexIsCreatedAndASoundOneKept) {
  TempDir dir;
  const FixedSet set = put_small_file(dir);
  Checker c;
  const SmallLine line;
  const test::ProgramResult first = run_small(dir, line);
  EXPECT_EQ(first.output, test::run_preamble(kParams) + test::kept_data_file("SMALL.DAT") +
                              index_rebuilt(c, small_plan(set, line)) + test::run_verdict());
  c.check(dir, small_plan(set, line));
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));

  const test::ProgramResult second = run_small(dir, line);
  EXPECT_EQ(second.output, test::run_preamble(kParams) + test::kept_data_file("SMALL.DAT") +
                               test::kept_index_file("SMALL.IX") + test::run_verdict());
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
}

TEST(IndexRebuildEndToEnd, HeaderDifferenceDecidesReCreation) {
  struct Case {
    const char* name;
    SmallLine changed;
    bool kept;
  };
  const Case cases[] = {
      {"extension size only", SmallLine{2, 11, 0, 1, 2048, 0}, true},
      {"node size", SmallLine{4, 11, 0, 1, 512, 0}, false},
      {"key length", SmallLine{2, 10, 0, 1, 512, 0}, false},
      {"key type", SmallLine{2, 11, 8, 1, 512, 0}, false},
      {"duplicate flag", SmallLine{2, 7, 0, 0, 512, 0}, false},
      {"member count", SmallLine{2, 11, 0, 1, 512, 1}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const FixedSet set = put_small_file(dir);
    Checker c;
    ASSERT_EQ(run_small(dir, SmallLine{}).output.find("Error"), std::string::npos);
    const test::ProgramResult second = run_small(dir, k.changed);
    const IndexPlan plan = small_plan(set, k.changed);
    std::string expected = test::run_preamble(kParams) + test::kept_data_file("SMALL.DAT");
    if (k.kept) {
      expected += test::kept_index_file("SMALL.IX");
    } else {
      expected += index_rebuilt(c, plan);
      if (k.changed.members == 1) {
        IndexPlan member{
            "SMALL.IX", 1,     5,
            0,          false, set.keys(false, [](const Bytes& r) { return slice(r, 10, 5); })};
        expected += member_rebuilt(c, member);
        c.check(dir, member);
      }
    }
    expected += test::run_verdict();
    EXPECT_EQ(second.output, expected);
    c.check(dir, plan);
    const FileHeader h = ef::header_at(dir.read("SMALL.IX"));
    EXPECT_EQ(h.extension_size(), k.changed.extension_size);
    EXPECT_EQ(h.node_size(), k.changed.node_sectors * 128);
    EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  }
}

TEST(IndexRebuildEndToEnd, CompactedOrRescannedDataFileReCreatesItsIndexes) {
  struct Case {
    const char* name;
    std::uint8_t update_flag;
    std::int16_t stamp;
    std::string finding;
    bool rescanned;
  };
  const Case cases[] = {
      {"compacted", 'c', 97, kCompacted, false},
      {"left open for update", 0xFF, 97, kLeftOpen, true},
      {"older stamp", 0, 96, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const FixedSet set = put_small_file(dir);
    Checker c;
    ASSERT_EQ(run_small(dir, SmallLine{}).output.find("Error"), std::string::npos);
    // The index is sound and matches its line; only the data file's header says otherwise.
    Bytes data = dir.read("SMALL.DAT");
    FileHeader h = ef::header_at(data);
    h.set_update_flag(k.update_flag);
    h.set_header_version(k.stamp);
    ef::put_header(data, h);
    dir.write("SMALL.DAT", data);

    const test::ProgramResult run = run_small(dir, SmallLine{});
    const std::string data_text = k.rescanned
                                      ? data_rescanned("SMALL.DAT", 300, set.end(), 300, k.finding)
                                      : "\n\nExamining data file SMALL.DAT." + k.finding +
                                            "\n\nNo data file rebuild necessary.";
    EXPECT_EQ(run.output, test::run_preamble(kParams) + data_text +
                              index_rebuilt(c, small_plan(set, SmallLine{})) + test::run_verdict());
    c.check(dir, small_plan(set, SmallLine{}));
    EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  }
}

TEST(IndexRebuildEndToEnd, EveryKeyTypeBuildsASoundIndex) {
  // Names with common prefixes and trailing blanks, some repeated, in 128-byte nodes: leading-byte
  // and trailing-pad compression both have work, and the trees have several levels.
  const char* const stems[] = {"SMITH", "SMITHSON", "SMYTHE", "S", "SM", "JONES", "JONAS", "AB"};
  FixedSet set{16, {}};
  for (int i = 0; i < 1500; ++i) {
    std::string name = stems[(i * 5) % 8];
    if (i % 3 != 0) name += format("%ld", (i * 31) % 400);
    set.records.push_back(ef::text_record(name, 16));
  }
  for (const std::int32_t type : {0, 4, 8, 12, 1}) {
    SCOPED_TRACE(type);
    TempDir dir;
    dir.write("NAMES.DAT", set.bytes());
    ef::IndexLine x = test::index_line(1, "NAMES.IX", 10, {seg(0, 10)});
    x.key_type = type;
    ef::ParameterFile p = one_data_file("NAMES.DAT", 16, {x});
    p.start.buffer_count = 5;
    p.start.node_sectors = 1;
    Checker c;
    const IndexPlan plan{
        "NAMES.IX", 0,
        10,         static_cast<std::uint8_t>(type),
        false,      set.keys(false, [](const Bytes& r) { return slice(r, 0, 10); })};
    const test::ProgramResult run = run_with(dir, p);
    EXPECT_EQ(run.output, test::run_preamble(kParams) + test::kept_data_file("NAMES.DAT") +
                              index_rebuilt(c, plan) + test::run_verdict());
    TreeStats stats;
    c.check(dir, plan, &stats);
    EXPECT_GE(stats.levels, 3);
    EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  }
}

TEST(IndexRebuildEndToEnd, BatchSizesAndProgressMarks) {
  struct Case {
    std::int16_t key_length;
    int keys;
    std::string marks;  // the load's text between the batch size line and the completion line
  };
  const Case cases[] = {
      {10, 2046, std::string(15, 'i') + " B1 "},
      {10, 2047, std::string(15, 'i') + " B1  B2 "},
      {32, 2000, "iiiiii B1 iiiiiii B2 ii B3 "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.keys);
    const auto length = static_cast<std::uint16_t>(k.key_length + 3);
    FixedSet set{length, {}};
    for (int i = 0; i < k.keys; ++i) {
      // Distinct values in a shuffled order (7919 and 100003 are prime).
      const std::string key = std::string(static_cast<std::size_t>(k.key_length) - 6, 'x') +
                              format("%06ld", (static_cast<long>(i) * 7919L) % 100003L);
      set.records.push_back(ef::text_record(key, length));
    }
    TempDir dir;
    dir.write("KEYS.DAT", set.bytes());
    Checker c;
    const IndexPlan plan{"KEYS.IX", 0, k.key_length, 0, false, set.keys(false, [&](const Bytes& r) {
                           return slice(r, 0, static_cast<std::size_t>(k.key_length));
                         })};
    const test::ProgramResult run = run_with(
        dir, one_data_file("KEYS.DAT", length,
                           {test::index_line(1, "KEYS.IX", k.key_length, {seg(0, k.key_length)})}));
    EXPECT_EQ(run.output,
              test::run_preamble(kParams) + test::kept_data_file("KEYS.DAT") +
                  "\n\nExamining index file KEYS.IX.\n\nRebuilding index file with Batch Size = " +
                  std::to_string(batch_capacity(k.key_length)) + ".\n" + k.marks +
                  "\nIndex file rebuild complete (" + std::to_string(k.keys) + " entries)." +
                  test::run_verdict());
    c.check(dir, plan);
    EXPECT_TRUE(test::check_consistent(dir, {kParams}));
  }
}

TEST(IndexRebuildEndToEnd, DuplicateReportPrintsAZeroByteAsIs) {
  FixedSet set{8, {ef::text_record("AB", 8), {}, {}}};
  set.records[1] = Bytes{'A', 0x00, 'z', 'q', 'q', 'q', 'q', 'q'};
  set.records[2] = set.records[1];
  TempDir dir;
  dir.write("Z.DAT", set.bytes());
  const test::ProgramResult run =
      run_with(dir, one_data_file("Z.DAT", 8, {test::index_line(1, "Z.IX", 3, {seg(0, 3)})}));
  EXPECT_EQ(run.output, test::run_preamble(kParams) + test::kept_data_file("Z.DAT") +
                            "\n\nExamining index file Z.IX.\n\nRebuilding index file "
                            "with Batch Size = 3639.\n" +
                            "\nDuplicate key rejected for record key A" + std::string(1, '\0') +
                            "z [41007a]\n" +
                            " B1 \nWARNING: 1 record(s) contained rejected duplicate key values.\n"
                            "\nIndex file rebuild complete (2 entries)." +
                            test::run_verdict());
  Checker c;
  c.check(dir, IndexPlan{"Z.IX", 0, 3, 0, false,
                         set.keys(false, [](const Bytes& r) { return slice(r, 0, 3); })});
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
}

TEST(IndexRebuildEndToEnd, IndexNamedLikeItsDataFileIsRefused) {
  TempDir dir;
  const FixedSet set = small_file();
  const Bytes data = set.bytes();
  dir.write("SMALL.DAT", data);
  ef::ParameterFile p = small_parameters(SmallLine{});
  p.data_files[0].indexes[0].name = "SMALL.DAT";
  const test::ProgramResult run = run_with(dir, p);
  EXPECT_EQ(run.output, test::run_preamble(kParams) + test::kept_data_file("SMALL.DAT") +
                            "\n\nExamining index file SMALL.DAT." +
                            test::run_verdict(FILE_EXISTS_ERR, 1));
  EXPECT_TRUE(dir.read("SMALL.DAT") == data);
}

// ---------------------------------------------------------------------------------------------
// A large load: 200,000 records, two indexes, deep trees. The run time and the shape of each
// tree are printed for the record; nothing about speed is asserted.

TEST(IndexRebuildEndToEnd, LargeFixedFileWithTwoIndexes) {
  constexpr int kRecords = 200000;
  constexpr std::uint16_t kLength = 24;
  FixedSet set{kLength, {}};
  set.records.reserve(kRecords);
  std::uint32_t state = 2463534242u;  // xorshift, fixed seed
  for (int i = 0; i < kRecords; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Index A: values repeat about four times (duplicates allowed). Index B: unique but for one
    // repeated value in every thousand records (no duplicates allowed).
    std::string r = format("%010ld", static_cast<long>(state % 50000u));
    const long unique = (static_cast<long>(i) * 7919L) % 200003L;
    r += format("%08ld", i % 1000 == 999 ? (static_cast<long>(i - 1) * 7919L) % 200003L : unique);
    set.records.push_back(ef::text_record(r, kLength));
  }
  TempDir dir;
  dir.write("BIG.DAT", set.bytes());
  ef::IndexLine b = test::index_line(2, "BIG.IXB", 8, {seg(10, 8)});
  b.key_type = 4;
  ef::ParameterFile p =
      one_data_file("BIG.DAT", kLength, {test::index_line(1, "BIG.IXA", 14, {seg(0, 10)}, 1), b});
  p.start.buffer_count = 32;

  Checker c;
  const IndexPlan plan_a{
      "BIG.IXA", 0, 14, 0, true, set.keys(true, [](const Bytes& r) { return slice(r, 0, 10); })};
  const IndexPlan plan_b{
      "BIG.IXB", 0, 8, 4, false, set.keys(false, [](const Bytes& r) { return slice(r, 10, 8); })};
  const auto start = std::chrono::steady_clock::now();
  const test::ProgramResult run = run_with(dir, p);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(run.exited) << run.errors;
  EXPECT_TRUE(run.output == test::run_preamble(kParams) + test::kept_data_file("BIG.DAT") +
                                index_rebuilt(c, plan_a) + index_rebuilt(c, plan_b) +
                                test::run_verdict())
      << run.output.substr(0, 2000);
  for (const IndexPlan* s : {&plan_a, &plan_b}) {
    TreeStats stats;
    c.check(dir, *s, &stats);
    EXPECT_GE(stats.levels, 3);
    std::printf(
        "[ info ] %s: %d levels, %u nodes, %llu entries, leaf fill min %.3f avg %.3f "
        "max %.3f\n",
        s->file.c_str(), stats.levels, stats.nodes, static_cast<unsigned long long>(stats.entries),
        stats.leaf_fill_min, stats.leaf_fill_avg, stats.leaf_fill_max);
  }
  std::printf("[ info ] run of %d records, two indexes: %.2f s\n", kRecords, seconds);
  EXPECT_TRUE(test::check_consistent(dir, {kParams}));
}

}  // namespace
}  // namespace qv
