// tests/check/checker_test.cc: qvault-check in process, over a file set that the rebuild has just
// repaired: the sound set passes, each kind of damage is found with its own message, hostile
// bytes give findings and never a crash, and nothing is ever written.
#include "tools/check/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "platform/forwarding_platform.h"
#include "tests/check/check_fixture.h"

namespace qv::test {
namespace {

using checkfix::Bytes;
using checkfix::FileMap;
using checkfix::header_of;
using checkfix::put_header;
using checkfix::slot_position;

std::string hex(const std::string& bytes) {
  return qv::check::hex_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

const FileMap& repaired() {
  static const FileMap files = checkfix::repaired_set();
  return files;
}

struct Checked {
  qv::check::Report report;
  bool exited = false;
  int writes = 0;
  int creates = 0;
  int removes = 0;
  int open_handles = 0;
  bool unchanged = false;
};

// Runs the check over `files`; a fatal stop (Platform::exit) is recorded, not thrown.
Checked check(const FileMap& files) {
  Checked c;
  FakePlatform os(files);
  try {
    c.report = qv::check::run_check(os, "TABLEDEF.DAT");
  } catch (const ProgramExit&) {
    c.exited = true;
  }
  c.writes = os.write_calls;
  c.creates = os.create_calls;
  c.removes = os.remove_calls;
  c.open_handles = os.open_handles();
  c.unchanged = os.files == files;
  return c;
}

const qv::check::FileReport* find_file(const qv::check::Report& r, const std::string& label) {
  for (const qv::check::FileReport& f : r.files) {
    if (f.label() == label) return &f;
  }
  return nullptr;
}

std::string codes_of(const qv::check::Report& r) {
  std::string s;
  for (const qv::check::FileReport& f : r.files) {
    for (const qv::check::Finding& x : f.findings)
      s += f.label() + ": " + x.code + ": " + x.message + "\n";
  }
  return s;
}

TEST(CheckerTest, RepairedSetIsConsistentAndNothingIsWritten) {
  FakePlatform os(repaired());
  const char* argv[] = {"qvault-check"};
  const qv::check::Outcome out = qv::check::check_main(os, 1, argv);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out,
            "CUST.DAT: consistent (fixed-length data file, 34 active records, 6 deleted records).\n"
            "CUST.IDX: consistent (index file, 34 entries).\n"
            "CUST.IDX member 1: consistent (index member, 34 entries).\n"
            "VAR.DAT: consistent (variable-length data file, 45 active records, 23 free areas, 3 "
            "index nodes).\n"
            "VAR.IDX: consistent (index file, 45 entries).\n"
            "qvault-check: 5 files checked, consistent.\n");
  EXPECT_EQ(os.write_calls, 0);
  EXPECT_EQ(os.create_calls, 0);
  EXPECT_EQ(os.remove_calls, 0);
  EXPECT_EQ(os.open_handles(), 0);
  EXPECT_TRUE(os.files == repaired());
}

// One kind of damage made on the sound set, and the finding it must give.
struct Damage {
  const char* name;
  // Damages the files and returns the label, code and message of the finding it must cause.
  std::function<std::array<std::string, 3>(FileMap&)> make;
};

std::array<std::string, 3> make_flipped_leaf_key(FileMap& f) {
  Bytes& idx = f["CUST.IDX"];
  const std::uint32_t leaf = checkfix::first_leaf(idx);
  idx[leaf + 14 + 4 + 7] ^= 0x01;  // last byte of entry 1's key, behind its 4-byte pointer
  return {"CUST.IDX", "entry-key",
          "the entry with key " + hex("N0000AA@") + " points to the record at " +
              std::to_string(slot_position(0)) + ", whose key is " + hex("N0000AAA")};
}

std::array<std::string, 3> make_broken_right_link(FileMap& f) {
  Bytes& idx = f["CUST.IDX"];
  const std::uint32_t leaf = checkfix::first_leaf(idx);
  const std::uint32_t second = load_u32_le(&idx[leaf]);
  const std::uint32_t third = load_u32_le(&idx[second]);
  store_u32_le(&idx[leaf], third);
  return {"CUST.IDX", "tree-child-link",
          "level 1: node " + std::to_string(third) +
              " follows on the right links, but the level above points to " +
              std::to_string(second)};
}

std::array<std::string, 3> make_wrong_high_key(FileMap& f) {
  Bytes& idx = f["CUST.IDX"];
  const std::uint32_t leaf = checkfix::first_leaf(idx);
  const std::uint32_t slot = leaf + 14 + header_of(idx).leaf_byte_limit();
  idx[slot + 7] = static_cast<std::uint8_t>(idx[slot + 7] + 1);
  return {"CUST.IDX", "tree-high-key",
          "leaf " + std::to_string(leaf) + ": its high key is not its last key"};
}

std::array<std::string, 3> make_wrong_active_count(FileMap& f) {
  Bytes& idx = f["CUST.IDX"];
  FileHeader h = header_of(idx);
  h.set_active_count(h.active_count() + 1);
  put_header(idx, h);
  return {"CUST.IDX", "tree-active-count", "active count 35, but the tree holds 34 entries"};
}

// The first two entries of the first leaf swap their record pointers: the keys and the
// positions are each still those of the records, only their pairing is wrong.
std::array<std::string, 3> make_swapped_pointers(FileMap& f) {
  Bytes& idx = f["CUST.IDX"];
  const std::uint32_t first = checkfix::first_leaf(idx) + 14;  // pointer, then the 8-byte key
  const std::uint32_t second = first + 4 + 8;
  std::swap_ranges(idx.begin() + first, idx.begin() + first + 4, idx.begin() + second);
  // N0001AAA is the name of slot 33 (33 * 17 % 40 == 1).
  return {"CUST.IDX", "entry-key",
          "the entry with key " + hex("N0000AAA") + " points to the record at " +
              std::to_string(slot_position(33)) + ", whose key is " + hex("N0001AAA")};
}

// Slot 38, the head of the delete chain, becomes an active record that no index knows.
std::array<std::string, 3> make_missing_entry(FileMap& f) {
  Bytes& dat = f["CUST.DAT"];
  FileHeader h = header_of(dat);
  const std::uint32_t p = slot_position(38);
  h.set_delete_chain(load_u32_le(&dat[p + 1]));
  h.set_active_count(h.active_count() + 1);
  put_header(dat, h);
  const std::string text = "N9999AAAGROUP-9 ####";
  std::copy(text.begin(), text.end(), dat.begin() + p);
  return {
      "CUST.IDX", "record-missing",
      "no entry has the key of the record at " + std::to_string(p) + " (" + hex("N9999AAA") + ")"};
}

// Slot 0 is deleted and put at the head of the chain; both index entries still point to it.
std::array<std::string, 3> make_entry_to_deleted(FileMap& f) {
  Bytes& dat = f["CUST.DAT"];
  FileHeader h = header_of(dat);
  const std::uint32_t p = slot_position(0);
  dat[p] = 0xFF;
  store_u32_le(&dat[p + 1], h.delete_chain());
  h.set_delete_chain(p);
  h.set_active_count(h.active_count() - 1);
  put_header(dat, h);
  return {"CUST.IDX", "entry-record",
          "the entry with key " + hex("N0000AAA") + " points to position " + std::to_string(p) +
              ", which holds a deleted record"};
}

// The lowest deleted record, which ends the chain, links back to its head.
std::array<std::string, 3> make_chain_cycle(FileMap& f) {
  Bytes& dat = f["CUST.DAT"];
  store_u32_le(&dat[slot_position(3) + 1], header_of(dat).delete_chain());
  return {"CUST.DAT", "delete-chain-cycle",
          "delete chain does not end: it runs in a cycle through the deleted records"};
}

std::array<std::string, 3> make_chain_missing_slot(FileMap& f) {
  Bytes& dat = f["CUST.DAT"];
  FileHeader h = header_of(dat);
  h.set_delete_chain(load_u32_le(&dat[h.delete_chain() + 1]));
  put_header(dat, h);
  return {"CUST.DAT", "delete-chain-missing", "delete chain visits 5 of the 6 deleted records"};
}

// The first active record's area becomes a free area that the free-space index does not hold.
std::array<std::string, 3> make_free_area_missing(FileMap& f) {
  Bytes& dat = f["VAR.DAT"];
  for (const qv::enginefile::AreaAt& a : qv::enginefile::variable_areas(dat).areas) {
    if (a.mark.mark != kMarkActive) continue;
    encode_record_mark(RecordMark{kMarkFree, a.mark.area_length, 0}, &dat[a.position - 6]);
    return {"VAR.DAT", "free-space-missing",
            "the free area at " + std::to_string(a.position) + " (" +
                std::to_string(a.mark.area_length) +
                " bytes) is missing from the free-space index"};
  }
  return {"VAR.DAT", "none", "no active record"};
}

std::array<std::string, 3> make_update_flag_open(FileMap& f) {
  Bytes& dat = f["CUST.DAT"];
  dat[16] = kUpdateFlagInProgress;
  return {"CUST.DAT", "update-flag-open", "was not closed after a change (update flag 0xff)"};
}

const Damage kDamages[] = {
    {"flipped key byte in a leaf", make_flipped_leaf_key},
    {"broken right link", make_broken_right_link},
    {"wrong high key", make_wrong_high_key},
    {"wrong active_count", make_wrong_active_count},
    {"missing index entry", make_missing_entry},
    {"two entries with swapped record pointers", make_swapped_pointers},
    {"entry pointing at a deleted record", make_entry_to_deleted},
    {"delete chain with a cycle", make_chain_cycle},
    {"delete chain missing a deleted slot", make_chain_missing_slot},
    {"free area missing from the free-space index", make_free_area_missing},
    {"data file left with update_flag 0xff", make_update_flag_open},
};

TEST(CheckerTest, EachDamageIsFoundWithItsOwnMessage) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    FileMap files = repaired();
    const std::array<std::string, 3> want = d.make(files);
    const Checked c = check(files);
    ASSERT_FALSE(c.exited);
    EXPECT_EQ(c.report.status, 1);
    EXPECT_EQ(c.writes, 0);
    EXPECT_TRUE(c.unchanged);
    const qv::check::FileReport* f = find_file(c.report, want[0]);
    ASSERT_NE(f, nullptr);
    bool found = false;
    for (const qv::check::Finding& x : f->findings) {
      found = found || (x.code == want[1] && x.message == want[2]);
    }
    EXPECT_TRUE(found) << "wanted " << want[1] << ": " << want[2] << "\ngot:\n"
                       << codes_of(c.report);
    // The damage is reported where it is: the other data file and its indexes stay consistent.
    const std::string damaged = want[0].substr(0, want[0].find('.'));
    for (const qv::check::FileReport& other : c.report.files) {
      if (other.name.rfind(damaged, 0) != 0) {
        EXPECT_EQ(other.finding_count, 0) << other.label();
      }
    }
  }
}

// Fails, once, the n-th platform read that covers byte `at` of the file `name`.
class FlakyPlatform : public FakePlatform {
 public:
  FlakyPlatform(const FileMap& files, std::string name, std::size_t at, int nth)
      : FakePlatform(files), name_(std::move(name)), at_(at), nth_(nth) {}
  int open_read_only(const char* n) override {
    const int h = FakePlatform::open_read_only(n);
    if (h >= 0) {
      names_[h] = n;
      positions_[h] = 0;
    }
    return h;
  }
  bool seek(int h, std::uint32_t p) override {
    const bool ok = FakePlatform::seek(h, p);
    if (ok) positions_[h] = p;
    return ok;
  }
  long read(int h, void* buffer, std::size_t count) override {
    const std::size_t p = positions_[h];
    if (names_[h] == name_ && p <= at_ && at_ < p + count && ++hits_ == nth_) return -1;
    const long got = FakePlatform::read(h, buffer, count);
    if (got > 0) positions_[h] += static_cast<std::size_t>(got);
    return got;
  }
  int hits() const { return hits_; }

 private:
  std::string name_;
  std::size_t at_;
  int nth_;
  int hits_ = 0;
  std::map<int, std::string> names_;
  std::map<int, std::size_t> positions_;
};

// A damaged index is compared twice when its fingerprints differ; one failed read of a node,
// whichever read it is, must never let the damage pass as agreement.
TEST(CheckerTest, AFailedReadNeverHidesDamage) {
  FileMap files = repaired();
  make_swapped_pointers(files);
  const std::size_t leaf = checkfix::first_leaf(files["CUST.IDX"]);
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth) + " of the first leaf fails");
    FlakyPlatform os(files, "CUST.IDX", leaf, nth);
    const qv::check::Report report = qv::check::run_check(os, "TABLEDEF.DAT");
    if (os.hits() < nth) break;  // no such read: every read of the leaf has failed once
    EXPECT_EQ(report.status, 1);
    const qv::check::FileReport* f = find_file(report, "CUST.IDX");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->finding_count, 0) << codes_of(report);
    ASSERT_LT(nth, 20);
  }
}

// The advice names the repair: the rebuild rescans a file left open, but keeps an index whose
// header is clean, so a damaged tree must be removed first.
TEST(CheckerTest, AdviceFollowsWhatTheRebuildWouldDo) {
  struct Case {
    std::function<std::array<std::string, 3>(FileMap&)> make;
    const char* label;
    const char* advice;
  };
  const Case cases[] = {
      {make_update_flag_open, "CUST.DAT",
       "Run qvault-rebuild, which rescans the file and re-creates its indexes"},
      {make_chain_cycle, "CUST.DAT",
       "Run qvault-rebuild --force: a plain run does not rescan a data file whose header is clean, "
       "a forced run rescans every data file and re-creates every index"},
      {make_wrong_high_key, "CUST.IDX",
       "Remove CUST.IDX and run qvault-rebuild, which re-creates it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    FileMap files = repaired();
    k.make(files);
    const Checked c = check(files);
    const qv::check::FileReport* f = find_file(c.report, k.label);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->advice, k.advice);
  }
  FileMap files = repaired();
  files.erase("VAR.IDX");
  const Checked c = check(files);
  const qv::check::FileReport* f = find_file(c.report, "VAR.IDX");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->findings.size(), 1u);
  EXPECT_EQ(f->findings[0].code, "missing");
  EXPECT_EQ(f->advice, "Run qvault-rebuild, which creates it");
}

// VAR.DAT as records only, left open, whose last area runs 150 bytes past the end of the file;
// `cut` bytes of the last record lie past it too (0: the record is whole). With `free_area` a
// free area stands in front of the last area, and the rescan grows the file with a node.
Bytes variable_file_ending_in(bool free_area, bool last_free, std::uint16_t cut) {
  namespace ef = qv::enginefile;
  ef::VariableFile f;
  f.header = ef::variable_data_header(128, 4, 1024);
  f.header.set_update_flag(kUpdateFlagInProgress);
  for (int i = 0; i < 6; ++i) f.areas.push_back(ef::record_area("K" + std::to_string(i) + "xx-rec"));
  if (free_area) f.areas.push_back(ef::free_area(40));
  const std::string last = "K9xx-the last record";
  f.areas.push_back(last_free ? ef::free_area(200) : ef::record_area(last, 200));
  Bytes bytes = ef::build_variable_file(f);
  const std::uint32_t p = ef::variable_areas(bytes).areas.back().position;
  bytes.resize(last_free ? p + 50 : p + last.size() - cut + (cut == 0 ? 50 : 0));
  return bytes;
}

// A file may end inside its last area: the rebuild and the checker both accept it when the
// bytes past the end lie behind the record or the area is free, and both refuse it when the
// record itself is cut off (the rebuild with 123, before its second pass could grow the file and
// make the record look whole; the checker with a finding and its advice).
TEST(CheckerTest, AFileEndingInsideItsLastAreaIsJudgedAsTheRebuildJudgesIt) {
  struct Case {
    const char* what;
    bool free_area, last_free;
    std::uint16_t cut;
    const char* verdict;
  };
  const Case cases[] = {
      {"a whole record, the file not grown", false, false, 0, "\n\nEnd Of Rebuild.\n"},
      {"a whole record, the file grown", true, false, 0, "\n\nEnd Of Rebuild.\n"},
      {"a free area", false, true, 0, "\n\nEnd Of Rebuild.\n"},
      {"a record cut off", true, false, 5,
       "\n\nEnd Of Rebuild - Error Code 123  File 3\n"},
      {"a record cut off, the file not grown", false, false, 1,
       "\n\nEnd Of Rebuild - Error Code 123  File 3\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FileMap files = checkfix::unrepaired_set();
    files["VAR.DAT"] = variable_file_ending_in(k.free_area, k.last_free, k.cut);
    FakePlatform os(files);
    (void)run_in_process(os);
    ASSERT_GE(os.console.size(), std::string(k.verdict).size());
    EXPECT_EQ(os.console.substr(os.console.size() - std::string(k.verdict).size()), k.verdict);
    if (k.cut == 0) {
      const Checked c = check(os.files);
      EXPECT_EQ(c.report.status, 0) << codes_of(c.report);
      if (!k.free_area && !k.last_free) {
        const Bytes& dat = os.files.at("VAR.DAT");
        EXPECT_LT(dat.size(), header_of(dat).logical_end() + 1u) << "the file ends in its area";
      }
      continue;
    }
    EXPECT_EQ(os.files.at("VAR.DAT"), files.at("VAR.DAT")) << "nothing placed behind the record";
    const Checked c = check(files);
    const qv::check::FileReport* f = find_file(c.report, "VAR.DAT");
    ASSERT_NE(f, nullptr);
    const std::size_t p = files.at("VAR.DAT").size() - 20 + k.cut;  // the last record's position
    EXPECT_NE(codes_of(c.report).find("VAR.DAT: area-record-cut: active record at " +
                                      std::to_string(p) + " (20 bytes) is cut off by the end of "
                                      "the file (" + std::to_string(files.at("VAR.DAT").size()) +
                                      " bytes)\n"),
              std::string::npos)
        << codes_of(c.report);
    EXPECT_EQ(f->advice,
              "Restore the file from a backup, or salvage it with qvault-salvage TABLEDEF.DAT "
              "VAR.DAT.salvaged: qvault-rebuild stops on this file with error 123, since the end "
              "of an active record is missing");
  }
}

// Bytes behind the data that a rescan reads as records: whole slots behind a fixed-length file's
// last slot (a rescan reads every whole slot of the file), areas behind known marks behind a
// variable-length file's logical end (a rescan walks the marks to one of no known kind). The
// checker counts them; a forced run (here, one that finds a marker) does take them in, so the
// count of active records after it proves the finding. Extension fill, zeros behind a
// variable-length file's data, and bytes that make no whole slot are none.
TEST(CheckerTest, BytesBehindTheDataThatARescanTakesForRecordsAreFound) {
  namespace ef = qv::enginefile;
  using checkfix::kRecordLength;
  using checkfix::kVariableRecords;
  const Bytes& cust = repaired().at("CUST.DAT");
  const Bytes& var = repaired().at("VAR.DAT");
  ASSERT_EQ(cust.size(), header_of(cust).logical_end() + 1u);
  const std::uint32_t var_end = header_of(var).logical_end() + 1;
  ASSERT_LT(var_end + 40, var.size()) << "extension fill behind the data";
  auto grown = [](Bytes file, std::size_t count, std::uint8_t byte) {
    file.insert(file.end(), count, byte);
    return file;
  };
  // A record of 10 bytes behind the last area, in the extension fill.
  Bytes var_with_record = var;
  encode_record_mark(RecordMark{kMarkActive, 10, 10}, &var_with_record[var_end]);
  std::fill_n(var_with_record.begin() + var_end + 6, 10, std::uint8_t{'K'});
  Bytes var_with_zeros = var;
  std::fill(var_with_zeros.begin() + var_end, var_with_zeros.end(), std::uint8_t{0});

  const struct {
    const char* what;
    const char* name;
    Bytes file;
    std::string finding;  // label: code: message, or none
    int active_after;     // active records after a forced run
  } cases[] = {
      {"three slots of zeros and a part", "CUST.DAT", grown(cust, 3 * kRecordLength + 7, 0),
       "CUST.DAT: slots-behind-end: 60 bytes from position 940 on, behind the record slots up to "
       "the logical end, would make 3 more record slots of 20 bytes, which a rescan takes for "
       "records\n",
       34 + 3},
      {"a slot of fill, then one of zeros", "CUST.DAT",
       grown(grown(cust, kRecordLength, 0xFF), kRecordLength, 0),
       "CUST.DAT: slots-behind-end: 40 bytes from position 940 on, behind the record slots up to "
       "the logical end, would make 2 more record slots of 20 bytes, which a rescan takes for "
       "records\n",
       34 + 1},
      {"extension fill", "CUST.DAT", grown(cust, 3 * kRecordLength, 0xFF), "", 34},
      {"zeros short of a slot", "CUST.DAT", grown(cust, kRecordLength - 1, 0), "", 34},
      {"a record behind the logical end", "VAR.DAT", var_with_record,
       "VAR.DAT: areas-behind-end: 16 bytes from position " + std::to_string(var_end) +
           " on, behind the logical end, hold 1 area behind record marks, which a rescan takes for "
           "areas of the file\n",
       kVariableRecords + 1},
      {"zeros behind the data", "VAR.DAT", var_with_zeros, "", kVariableRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileMap files = repaired();
    files[c.name] = c.file;
    const Checked checked = check(files);
    EXPECT_EQ(codes_of(checked.report), c.finding);
    EXPECT_TRUE(checked.unchanged);
    if (!c.finding.empty()) {
      const qv::check::FileReport* f = find_file(checked.report, c.name);
      ASSERT_NE(f, nullptr);
      const std::string from = c.name == std::string("CUST.DAT") ? "940" : std::to_string(var_end);
      EXPECT_EQ(f->advice,
                "A rescan (qvault-rebuild --force, or any run while the header shows an "
                "unfinished update) takes these bytes for records: if they hold none (a file "
                "extended by other means), cut the file to " +
                    from + " bytes first (truncate -s " + from + " " + c.name +
                    "); if they are records written after the header was, the rescan takes them "
                    "in");
    }
    files["TABLEDEF.DAT.rebuilding"] = {};
    FakePlatform forced(files);
    (void)run_in_process(forced);
    ASSERT_TRUE(forced.console.ends_with("\n\nEnd Of Rebuild.\n")) << forced.console;
    int active = 0;
    const Bytes& after = forced.files.at(c.name);
    if (c.name == std::string("CUST.DAT")) {
      for (const Bytes& r : ef::fixed_records(after)) active += !r.empty() && r[0] != 0xFF;
    } else {
      for (const ef::AreaAt& a : ef::variable_areas(after).areas) {
        active += a.mark.mark == kMarkActive && a.mark.used_length != 0;
      }
    }
    EXPECT_EQ(active, c.active_after);
    EXPECT_EQ(check(forced.files).report.status, 0) << codes_of(check(forced.files).report);
  }
}

// A data file longer than any position reaches: the checker says so with its true size, and the
// rebuild stops on it with 39 before it changes anything (advice and marker accordingly).
TEST(CheckerTest, ADataFileLongerThanAnyPositionIsFoundWithItsTrueSize) {
  FileMap files = repaired();
  FakePlatform os(files);
  os.sparse_size["CUST.DAT"] = 3LL << 30;
  const qv::check::Report report = qv::check::run_check(os, "TABLEDEF.DAT");
  const qv::check::FileReport* f = find_file(report, "CUST.DAT");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(codes_of(report),
            "CUST.DAT: file-too-large: is 3221225472 bytes long; positions reach 2147483647, so no "
            "run can use the bytes from 2147483648 on\n"
            "CUST.DAT: slots-behind-end: 2147482700 bytes from position 940 on, behind the record "
            "slots up to the logical end, would make 107374135 more record slots of 20 bytes, "
            "which a rescan takes for records\n");
  EXPECT_EQ(f->advice,
            "qvault-rebuild stops on this file with error 39 and changes nothing. If nothing "
            "behind its physical end holds records (a file extended by other means), cut it to "
            "940 bytes (truncate -s 940 CUST.DAT); otherwise salvage it with qvault-salvage "
            "TABLEDEF.DAT CUST.DAT.salvaged (docs/salvage.md)");
  EXPECT_EQ(os.write_calls, 0);

  FakePlatform run(files);
  run.sparse_size["CUST.DAT"] = 3LL << 30;
  (void)run_in_process(run);
  EXPECT_TRUE(
      run.console.ends_with("\n\nExamining data file CUST.DAT."
                            "\n\nEnd Of Rebuild - Error Code 39  File 0\n"))
      << run.console;
  EXPECT_EQ(run.files, files) << "nothing changed, and the marker taken away";
  EXPECT_EQ(run.errors,
            "qvault-rebuild: cannot open CUST.DAT (file 0): it is longer than 2147483648 bytes, "
            "which no position reaches. Split the data or the set: the engine has 32-bit "
            "positions and 40 file numbers.\n");
}

// Header fields that the loader's open refuses in a data file (a node size beyond the pool's, a
// key length above 32, a key type of 2 or 3): the checker says what the rebuild does with each,
// and names the field and the remedy where the rebuild cannot mend it.
TEST(CheckerTest, DataFileFieldsThatOpenRefuses) {
  namespace ef = qv::enginefile;
  struct Case {
    const char* what;
    std::function<void(FileMap&)> make;
    const char* label;
    const char* finding;  // "code: message"
    const char* advice;
  };
  auto header_change = [](const char* name, std::function<void(FileHeader&)> change) {
    return [name, change](FileMap& f) {
      FileHeader h = header_of(f[name]);
      change(h);
      put_header(f[name], h);
    };
  };
  const Case cases[] = {
      {"fixed-length key length 40",
       header_change("CUST.DAT", [](FileHeader& h) { h.set_key_length(40); }), "CUST.DAT",
       "key-length: key length is 40; a fixed-length data file has 0",
       "Run qvault-rebuild, which corrects the header"},
      {"fixed-length key type 3",
       header_change("CUST.DAT", [](FileHeader& h) { h.set_key_type(3); }), "CUST.DAT",
       "key-type: key type is 3; a fixed-length data file has 0",
       "Run qvault-rebuild, which corrects the header"},
      {"fixed-length node size 300",
       header_change("CUST.DAT", [](FileHeader& h) { h.set_node_size(300); }), "CUST.DAT",
       "node-size: node size is 300, above the node size of the parameter file (128); a "
       "fixed-length data file has 0",
       "Run qvault-rebuild, which corrects the header"},
      {"free-space key type 2", header_change("VAR.DAT", [](FileHeader& h) { h.set_key_type(2); }),
       "VAR.DAT",
       "free-space-key: free-space index has key length 6, key type 2 and duplicate flag 1; it "
       "must have 6, 0 and 1",
       "Run qvault-rebuild, which rescans the file and re-creates its indexes"},
      {"free-space nodes of a larger engine",
       [](FileMap& f) {
         ef::VariableFile v;
         v.header = ef::variable_data_header(256, 4, 1024);
         v.areas.push_back(ef::record_area("K1xx-rec"));
         f["VAR.DAT"] = ef::build_variable_file(v);
       },
       "VAR.DAT", "node-size: node size 256 exceeds the node size of the parameter file (128)",
       "Give at least 2 node sectors on the start-up line of the parameter file, as the "
       "application does: qvault-rebuild stops on this file with error 40"},
      {"a damaged node size", header_change("VAR.DAT", [](FileHeader& h) { h.set_node_size(200); }),
       "VAR.DAT", "node-size: node size 200 exceeds the node size of the parameter file (128)",
       "The node size (header bytes 2-3) is damaged: qvault-rebuild stops on this file with error "
       "40; salvage it with qvault-salvage TABLEDEF.DAT VAR.DAT.salvaged, which finds where the "
       "areas begin"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FileMap files = repaired();
    k.make(files);
    const Checked c = check(files);
    const qv::check::FileReport* f = find_file(c.report, k.label);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(codes_of(c.report).find(std::string(k.label) + ": " + k.finding + "\n"),
              std::string::npos)
        << codes_of(c.report);
    EXPECT_EQ(f->advice, k.advice);
  }
}

// Bytes the checker must survive: every one gives findings (or, for bytes nothing reads, none),
// never a fatal stop, a crash or an out-of-bounds read (the sanitizer build watches), and never a
// write. The seed is printed with every failure.
TEST(CheckerTest, HostileBytesGiveFindingsNeverACrash) {
  const std::uint32_t seed = 20240611;
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const char* name : {"CUST.DAT", "CUST.IDX", "VAR.DAT", "VAR.IDX"}) {
    const std::size_t size = repaired().at(name).size();
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      FileMap files = repaired();
      Bytes& b = files[name];
      const int flips = 1 + round % 4;
      for (int i = 0; i < flips; ++i) {
        // Half of the flips hit the headers and node headers, where damage does the most.
        const std::size_t at = round % 2 == 0 ? random() % 128 : random() % size;
        b[at] = static_cast<std::uint8_t>(random());
      }
      const Checked c = check(files);
      ASSERT_FALSE(c.exited) << "a fatal stop";
      EXPECT_NE(c.report.status, 2);
      EXPECT_EQ(c.writes, 0);
      EXPECT_EQ(c.open_handles, 0);
    }
    // Truncated at every 61st byte: whatever is cut off up to the logical end is found missing;
    // the extension fill behind it carries nothing.
    const std::uint32_t logical_end = header_of(repaired().at(name)).logical_end();
    for (std::size_t keep = 0; keep < size; keep += 61) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(keep));
      FileMap files = repaired();
      files[name].resize(keep);
      const Checked c = check(files);
      ASSERT_FALSE(c.exited) << "a fatal stop";
      EXPECT_EQ(c.report.status, keep <= logical_end ? 1 : 0) << codes_of(c.report);
    }
  }
}

// Links and counts that no sound file has, each found.
TEST(CheckerTest, ImpossibleLinksAndCountsAreFindings) {
  struct Case {
    const char* name;
    std::function<void(FileMap&)> damage;
    const char* label;
    const char* code;
  };
  const Case cases[] = {
      {"leaf linked to itself",
       [](FileMap& f) {
         Bytes& idx = f["CUST.IDX"];
         const std::uint32_t leaf = checkfix::first_leaf(idx);
         store_u32_le(&idx[leaf], leaf);
       },
       "CUST.IDX", "tree-cycle"},
      {"root outside the file",
       [](FileMap& f) {
         FileHeader h = header_of(f["CUST.IDX"]);
         h.set_root_node(0x7FFFFF80u);
         put_header(f["CUST.IDX"], h);
       },
       "CUST.IDX", "tree-node-position"},
      {"delete chain link outside the file",
       [](FileMap& f) {
         FileHeader h = header_of(f["CUST.DAT"]);
         h.set_delete_chain(0xFFFFFFF0u);
         put_header(f["CUST.DAT"], h);
       },
       "CUST.DAT", "delete-chain-link"},
      {"delete chain link off a slot boundary",
       [](FileMap& f) {
         store_u32_le(&f["CUST.DAT"][slot_position(38) + 1], slot_position(31) + 1);
       },
       "CUST.DAT", "delete-chain-link"},
      {"negative key count",
       [](FileMap& f) {
         Bytes& idx = f["CUST.IDX"];
         store_u16_le(&idx[checkfix::first_leaf(idx) + 8], 0x8000);
       },
       "CUST.IDX", "tree-key-count"},
      {"negative active count",
       [](FileMap& f) {
         FileHeader h = header_of(f["CUST.DAT"]);
         h.set_active_count(-5);
         put_header(f["CUST.DAT"], h);
       },
       "CUST.DAT", "active-count"},
      {"logical end beyond the file",
       [](FileMap& f) {
         FileHeader h = header_of(f["CUST.DAT"]);
         h.set_logical_end(h.logical_end() + 20 * 1000);
         h.set_physical_end(h.logical_end());
         put_header(f["CUST.DAT"], h);
       },
       "CUST.DAT", "logical-end-beyond-file"},
      {"area running past the logical end",
       [](FileMap& f) {
         Bytes& dat = f["VAR.DAT"];
         const std::uint32_t first = header_of(dat).node_size() + 6u;
         store_u16_le(&dat[first - 4], 0xFFF0);
       },
       "VAR.DAT", "area-beyond-end"},
      {"unknown record mark",
       [](FileMap& f) {
         Bytes& dat = f["VAR.DAT"];
         store_u16_le(&dat[header_of(dat).node_size()], 0x1234);
       },
       "VAR.DAT", "area-mark-unknown"},
      {"member header slot never defined",
       [](FileMap& f) { std::fill_n(f["CUST.IDX"].begin() + 64, 64, std::uint8_t{0}); },
       "CUST.IDX member 1", "member-header"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FileMap files = repaired();
    k.damage(files);
    const Checked c = check(files);
    ASSERT_FALSE(c.exited);
    EXPECT_EQ(c.report.status, 1);
    const qv::check::FileReport* f = find_file(c.report, k.label);
    ASSERT_NE(f, nullptr);
    bool found = false;
    for (const qv::check::Finding& x : f->findings) found = found || x.code == k.code;
    EXPECT_TRUE(found) << codes_of(c.report);
  }
}

// The look-ups that find each record's key work under every comparison rule and entry format:
// the set rebuilt with each key type, with and without duplicates, is consistent, and a record
// that no index knows is found missing in each.
TEST(CheckerTest, EveryKeyTypeAndEntryFormat) {
  for (const int key_type : {0, 4, 8, 12, 1, 16, 17}) {
    for (const int duplicates : {0, 1}) {
      SCOPED_TRACE("key type " + std::to_string(key_type) + ", duplicates " +
                   std::to_string(duplicates));
      qv::enginefile::ParameterFile params = checkfix::set_parameters();
      qv::enginefile::IndexLine& host = params.data_files[0].indexes[0];
      host.key_type = key_type;
      host.duplicate_flag = duplicates;
      host.key_length = 8 + 4 * duplicates;
      params.data_files[0].indexes[0].members[0].key_type = key_type;
      const std::string text = qv::enginefile::parameter_text(params);
      FileMap files = checkfix::unrepaired_set();
      files["TABLEDEF.DAT"] = Bytes(text.begin(), text.end());
      FakePlatform os(files);
      run_in_process(os);
      checkfix::expect_trees_sound(os.files);
      const Checked sound = check(os.files);
      EXPECT_EQ(sound.report.status, 0) << codes_of(sound.report);

      FileMap damaged = os.files;
      make_missing_entry(damaged);
      const Checked c = check(damaged);
      EXPECT_EQ(c.report.status, 1);
      for (const char* label : {"CUST.IDX", "CUST.IDX member 1"}) {
        const qv::check::FileReport* f = find_file(c.report, label);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->findings.size(), 1u) << label << "\n" << codes_of(c.report);
        EXPECT_EQ(f->findings[0].code, "record-missing") << label;
      }
    }
  }
}

// Without duplicates the rebuild keeps the first record of a key value and reports the others:
// the index then holds fewer entries than there are records, and is consistent all the same.
TEST(CheckerTest, UniqueIndexOverRepeatedKeyValuesIsConsistent) {
  FileMap files = checkfix::unrepaired_set();
  const std::string name = "N0000AAA";  // slot 0's name, given to slot 33 as well
  std::copy(name.begin(), name.end(), files["CUST.DAT"].begin() + slot_position(33));
  FakePlatform os(files);
  run_in_process(os);
  ASSERT_NE(os.console.find("Duplicate"), std::string::npos) << os.console;
  checkfix::expect_trees_sound(os.files);
  const Checked c = check(os.files);
  EXPECT_EQ(c.report.status, 0) << codes_of(c.report);
  const qv::check::FileReport* f = find_file(c.report, "CUST.IDX");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->finding_count, 0);
  ASSERT_FALSE(f->facts.empty());
  EXPECT_EQ(f->facts[0].key, "entries");
  EXPECT_EQ(f->facts[0].value, 33);  // 34 active records, one of them refused
}

// A parameter file that no longer matches the files: each difference is a finding on its file,
// with the repair the rebuild would make (or would not make) of it.
TEST(CheckerTest, HeadersThatDisagreeWithTheParameterFile) {
  struct Case {
    const char* name;
    std::function<void(qv::enginefile::ParameterFile&)> change;
    const char* label;
    const char* code;
    const char* message;
    const char* advice;
  };
  const Case cases[] = {
      {"index key length",
       [](qv::enginefile::ParameterFile& p) {
         p.data_files[0].indexes[0].key_length = 9;
         p.data_files[0].indexes[0].segments[0].length = 9;
       },
       "CUST.IDX", "key-length", "key length is 8; the parameter file says 9",
       "Correct the parameter file if it is wrong; otherwise the rebuild re-creates the index with "
       "these figures (run qvault-rebuild)"},
      {"member key type",
       [](qv::enginefile::ParameterFile& p) { p.data_files[0].indexes[0].members[0].key_type = 4; },
       "CUST.IDX member 1", "key-type", "key type is 0; the parameter file says 4",
       "Correct the parameter file if it is wrong; otherwise remove CUST.IDX and run "
       "qvault-rebuild, which re-creates it with these figures"},
      {"index extension size",
       [](qv::enginefile::ParameterFile& p) { p.data_files[1].indexes[0].extension_size = 2048; },
       "VAR.IDX", "extension-size", "extension size is 512; the parameter file says 2048",
       "Correct the parameter file if it is wrong; otherwise the rebuild rewrites the header with "
       "these figures (run qvault-rebuild)"},
      {"data file extension size",
       [](qv::enginefile::ParameterFile& p) { p.data_files[0].extension_size = 4096; }, "CUST.DAT",
       "extension-size", "extension size is 1024; the parameter file says 4096",
       "Correct the parameter file if it is wrong; otherwise the rebuild rewrites the file with "
       "these figures (run qvault-rebuild)"},
      {"data file kind", [](qv::enginefile::ParameterFile& p) { p.data_files[0].file_mode = 4; },
       "CUST.DAT", "variable-bit",
       "header says fixed-length records (file mode 2); the parameter file says variable-length",
       "Correct the data file line of the parameter file: qvault-rebuild stops on this file with "
       "error 122"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qv::enginefile::ParameterFile params = checkfix::set_parameters();
    k.change(params);
    const std::string text = qv::enginefile::parameter_text(params);
    FileMap files = repaired();
    files["TABLEDEF.DAT"] = Bytes(text.begin(), text.end());
    const Checked c = check(files);
    ASSERT_EQ(c.report.status, 1) << c.report.error;
    const qv::check::FileReport* f = find_file(c.report, k.label);
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->findings.size(), 1u) << codes_of(c.report);
    EXPECT_EQ(f->findings[0].code, k.code);
    EXPECT_EQ(f->findings[0].message, k.message);
    EXPECT_EQ(f->advice, k.advice);
  }
}

// However many findings a file has: with -v twenty are shown and the rest counted; without, a
// file of more than twenty findings has one line per cause with its count, then its advice.
TEST(CheckerTest, LongListsOfFindingsAreCut) {
  FileMap files = repaired();
  Bytes& dat = files["CUST.DAT"];
  for (int i = 0; i < checkfix::kFixedSlots; ++i) {
    if (i % 7 != 3) dat[slot_position(i) + 5] = 'Z';  // every name changes: no entry matches
  }
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
      next = text.find('\n', at);
      lines.push_back(text.substr(at, next - at));
    }
    return lines;
  };
  for (const char* verbose : {"-v", "--verbose"}) {
    SCOPED_TRACE(verbose);
    FakePlatform os(files);
    const char* argv[] = {"qvault-check", verbose};
    const qv::check::Outcome out = qv::check::check_main(os, 2, argv);
    EXPECT_EQ(out.status, 1);
    const std::vector<std::string> lines = lines_of(out.out);
    // CUST.IDX: 34 entries whose records have another key and 34 records without an entry.
    std::size_t shown = 0;
    for (const std::string& l : lines) shown += l.rfind("CUST.IDX: the entry", 0) == 0 ? 1 : 0;
    EXPECT_EQ(shown, 20u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CUST.IDX: 48 further findings not shown."),
              lines.end())
        << out.out;
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "CUST.IDX: 68 findings (index file, 34 entries)."),
        lines.end());
  }
  FakePlatform os(files);
  const char* argv[] = {"qvault-check"};
  const qv::check::Outcome out = qv::check::check_main(os, 1, argv);
  EXPECT_EQ(out.status, 1);
  std::vector<std::string> cust_idx;
  for (const std::string& l : lines_of(out.out)) {
    if (l.rfind("CUST.IDX: ", 0) == 0) cust_idx.push_back(l);
  }
  EXPECT_EQ(cust_idx, (std::vector<std::string>{
                          "CUST.IDX: 34 entries whose records have other keys.",
                          "CUST.IDX: 34 active records without their entries in the index.",
                          "CUST.IDX: Remove CUST.IDX and run qvault-rebuild, which re-creates it.",
                          "CUST.IDX: 68 findings (index file, 34 entries).",
                      }))
      << out.out;
}

// A file of many findings sums them up per cause, each count with a comma between groups of
// three digits; only the words for findings per entry or record say that an interrupted run left
// them, and only of an index or member beside a run marker.
TEST(CheckerTest, CausesAreCountedWithThousandsSeparators) {
  struct Case {
    std::int64_t count;
    const char* text;
  };
  const Case counts[] = {{21, "21"},
                         {999, "999"},
                         {1000, "1,000"},
                         {65536, "65,536"},
                         {999999, "999,999"},
                         {1000000, "1,000,000"},
                         {4749926, "4,749,926"},
                         {2147483647, "2,147,483,647"}};
  for (const Case& c : counts) {
    for (const bool interrupted : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (interrupted ? ", interrupted" : ""));
      qv::check::Report report;
      report.interrupted = interrupted;
      qv::check::FileReport& f = report.files.emplace_back();
      f.kind = qv::check::FileKind::kIndex;
      f.name = "SHOP.IDX";
      f.description = "index file";
      f.advice = "Do this";
      f.finding_count = c.count + 2;
      f.causes = {{"entry-record", c.count, "the entry with key 41 points to position 9"},
                  {"tree-key-order", 2, "the keys of node 3 are out of order"}};
      const std::string suffix =
          interrupted ? ": the run that built this index was interrupted" : "";
      EXPECT_EQ(qv::check::render_text(report, false),
                std::string("SHOP.IDX: ") + c.text + " entries whose records are not active" +
                    suffix +
                    ".\n"
                    "SHOP.IDX: 2 findings tree-key-order, the first: the keys of node 3 are out "
                    "of order.\n"
                    "SHOP.IDX: Do this.\n"
                    "SHOP.IDX: " +
                    std::to_string(c.count + 2) +
                    " findings (index file).\n"
                    "qvault-check: 1 file checked, " +
                    std::to_string(c.count + 2) + " findings.\n");
      f.kind = qv::check::FileKind::kData;  // a data file's entries are no index's
      EXPECT_EQ(qv::check::render_text(report, false).find("interrupted"), std::string::npos);
    }
  }
}

// Twenty findings are still listed one by one; the twenty-first sums them up per cause, whose
// counts add up to the findings, in the order of their first finding.
TEST(CheckerTest, FindingsAreSummedUpPerCauseFromTheTwentyFirst) {
  for (const int n : {20, 21}) {
    SCOPED_TRACE(n);
    qv::check::Report report;
    qv::check::FileReport& f = report.files.emplace_back();
    f.kind = qv::check::FileKind::kIndex;
    f.name = "I";
    f.advice = "A";
    for (int i = 0; i < n; ++i) {
      f.add(i % 3 == 1 ? "record-missing" : "entry-key", "finding " + std::to_string(i));
    }
    ASSERT_EQ(f.causes.size(), 2u);
    EXPECT_EQ(f.causes[0].code, "entry-key");
    EXPECT_EQ(f.causes[0].count + f.causes[1].count, n);
    EXPECT_EQ(f.causes[1].first, "finding 1");
    const std::string text = qv::check::render_text(report, false);
    EXPECT_EQ(text.find("I: finding 0. A.\n") != std::string::npos, n == 20) << text;
    EXPECT_EQ(text.find("I: A.\n") != std::string::npos, n == 21) << text;
    if (n == 21) {
      EXPECT_TRUE(
          text.starts_with("I: 14 entries whose records have other keys.\n"
                           "I: 7 active records without their entries in the index.\n"))
          << text;
    }
    // Taken over into another report, the counts stay whole.
    qv::check::FileReport whole;
    whole.add("entry-key", "before");
    whole.take(f);
    EXPECT_EQ(whole.finding_count, n + 1);
    ASSERT_EQ(whole.causes.size(), 2u);
    EXPECT_EQ(whole.causes[0].count, f.causes[0].count + 1);
    EXPECT_EQ(whole.causes[1].count, f.causes[1].count);
    EXPECT_EQ(whole.findings.size(), std::min<std::size_t>(qv::check::kShownFindings, n + 1));
  }
}

// The progress line is read through when --progress asks for it, or by default; never with
// --no-progress; the last of the two counts. The report is the same either way.
TEST(CheckerTest, ProgressIsSwitchedOnAndOff) {
  class CountingPlatform final : public ForwardingPlatform {
   public:
    using ForwardingPlatform::ForwardingPlatform;
    int open_read_only(const char* name) override {
      ++opens;
      return ForwardingPlatform::open_read_only(name);
    }
    int opens = 0;
  };
  struct Case {
    std::vector<const char*> args;
    bool by_default;
    bool shown;
  };
  const Case cases[] = {
      {{}, false, false},
      {{}, true, true},
      {{"--progress"}, false, true},
      {{"--no-progress"}, true, false},
      {{"--progress", "--no-progress"}, false, false},
      {{"--no-progress", "--progress"}, true, true},
      {{"TABLEDEF.DAT", "--progress"}, false, true},
  };
  std::string first_output;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.args.size()) + " options, default " +
                 (c.by_default ? "on" : "off"));
    FakePlatform os(repaired());
    CountingPlatform line(os);
    std::vector<const char*> argv = {"qvault-check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const qv::check::Outcome out =
        qv::check::check_main(os, static_cast<int>(argv.size()), argv.data(),
                              qv::check::ProgressChoice{&line, c.by_default});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(line.opens > 0, c.shown) << line.opens;
    if (first_output.empty()) first_output = out.out;
    EXPECT_EQ(out.out, first_output);
    EXPECT_EQ(out.err, "");
  }
}

// The parameter file is read by the rebuild's own reader: the same error code and file number
// as the rebuild reports, and status 2 with nothing checked.
TEST(CheckerTest, ParameterErrorsAreReportedAsTheRebuildReportsThem) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"start-up line incomplete", "6 2"},
      {"too many file numbers", "6 38 1 3\n"},
      {"index line incomplete", "6 1 1 1\n0 A.DAT 20 1024 0 1\n1 A.IDX 8 0\n"},
      {"segments do not add up",
       "6 1 1 1\n0 A.DAT 20 1024 0 1\n1 A.IDX 8 0 0 0 512 0 0 32 1\n0 6 0\n"},
      {"data file number claimed twice", "6 0 1 2\n0 A.DAT 20 1024 0 0\n0 B.DAT 20 1024 0 0\n"},
  };
  // The rebuild examines each data file before it reads the next line: they must exist.
  const Bytes data_file = qv::enginefile::build_fixed_file(qv::enginefile::FixedFile{});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FileMap files{{"TABLEDEF.DAT", Bytes(k.text.begin(), k.text.end())},
                  {"A.DAT", data_file},
                  {"B.DAT", data_file}};
    FakePlatform rebuild_os(files);
    run_in_process(rebuild_os);
    const Checked c = check(files);
    ASSERT_FALSE(c.exited);
    EXPECT_EQ(c.report.status, 2);
    EXPECT_TRUE(c.report.files.empty());
    const std::string verdict = " - Error Code " + std::to_string(c.report.error_code) + "  File " +
                                std::to_string(c.report.error_file) + "\n";
    ASSERT_GE(rebuild_os.console.size(), verdict.size());
    EXPECT_EQ(rebuild_os.console.substr(rebuild_os.console.size() - verdict.size()), verdict);
  }
  const Checked missing = check(FileMap{});
  EXPECT_EQ(missing.report.status, 2);
  EXPECT_EQ(missing.report.error,
            "parameter file TABLEDEF.DAT: Error Code 102  File 0 (the parameter file cannot be "
            "opened)");
}

// Definitions the engine cannot use stop the rebuild when it builds or compares the first key;
// the checker refuses them before it reads any other file.
TEST(CheckerTest, UnusableKeyDefinitionsCannotBeChecked) {
  struct Case {
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"6 1 1 1\n0 A.DAT 20 1024 0 1\n1 A.IDX 8 5 0 0 512 0 0 32 1\n0 8 0\n", 210},
      {"6 1 1 1\n0 A.DAT 20 1024 0 1\n1 A.IDX 8 0 0 0 512 0 0 32 1\n0 8 7\n", 226},
      {"6 1 1 1\n0 A.DAT 20 1024 0 1\n1 A.IDX 8 2 0 0 512 0 0 32 1\n0 8 0\n", 52},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::string text = k.text;
    const Checked c = check(FileMap{{"TABLEDEF.DAT", Bytes(text.begin(), text.end())}});
    EXPECT_EQ(c.report.status, 2);
    EXPECT_EQ(c.report.error_code, k.code);
  }
}

}  // namespace
}  // namespace qv::test
