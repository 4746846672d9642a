// tools/workload/workload.cc: qvault-workload, the maker of the benchmark's workloads.
//
//   qvault-workload make fixed|variable RECORDS ascending|random SEED DIRECTORY [OPTION VALUE]...
//   qvault-workload sort-keys DATA-FILE
//   qvault-workload floor-index DATA-FILE OUT-DIR
//   qvault-workload floor-rescan DATA-FILE
//
// `make` writes, into an existing DIRECTORY:
//   data.dat     the data file as an interrupted update leaves it (update_flag 0xFF, stale
//                active_count and delete_chain), so that every run must rescan it;
//   rebuild.par  its parameter file with its keys;
//   rescan.par   the same data file lines with no keys, for the rescan alone;
//   rows.csv     the active records as the rows key1,key2,rest, for SQLite;
// and prints one line of facts about each data file it wrote. The same arguments give the same
// bytes.
//
// The records: key 1 is bytes 0-9, ten decimal digits, unique (segment mode 0, no duplicates);
// key 2 is a 4-byte little-endian integer at offset 16 with about 100 records per value
// (segment mode 1, duplicates allowed, so the key is the 4 bytes and the record position). The
// other bytes are lower-case letters. A fixed-length file holds RECORDS slots of 128 bytes, about
// 5 % of them deleted (first byte 0xFF, bytes 1-4 the position of the deleted record before it,
// as the rescan links them too; the rescan rewrites every one all the same). A variable-length
// file holds RECORDS active records of 60 to 200 bytes (a 60-byte fixed part, then
// zero-terminated fields), with a free area of 60 to 200 bytes in front of about 1 % of them.
// The parameter file asks for 100 buffers of 512-byte nodes (node sectors 4) and index files
// that grow by 512 bytes.
//
// The options of `make` change one thing each; without them it writes exactly the files above.
//   --index-extension BYTES   extension size of every index file (512)
//   --node-sectors N          node size in 128-byte sectors (4)
//   --buffers N               node buffers (100)
//   --key1 digits|letters|names
//                             key 1 in decimal digits with leading zeros; in capital letters
//                             that look random but keep the order of the values; or a name
//                             (of 64 that share leading letters), '-', 7 digits and spaces to
//                             the key's length, for the compressed key types (digits)
//   --key1-length N           bytes of key 1, 6 to 32 (10); key 2 moves behind it, to
//                             offset max(16, N + 6), when it is longer than 10
//   --key-type T              key type of key 1 (0); 12 compresses leading bytes and trailing
//                             spaces
//   --key2-per-value N        records per value of key 2, about (100)
//   --indexes N               keys per data file, 1 to 5 (2): key 3 the 8 letters behind key 2,
//                             key 4 the next 4 letters and then key 2, key 5 the next 16
//                             letters, each with duplicates; each key has an index file of its
//                             own (key3.idx ...), and the rows a column key3, key4, key5 each
//                             before `rest`
//   --data-files N            data files in the parameter file, 1 to 3 (1), each of RECORDS
//                             records with the same keys: data.dat, data-2.dat, data-3.dat, with
//                             key1-2.idx ... and rows-2.csv ...; file d gets the seed SEED + d
//                             - 1
//
// `sort-keys` is the benchmark's in-memory reference: it reads a data file made by `make`, copies
// the key-1 bytes of every active record into memory, sorts them and prints the count and the
// smallest and largest key.
//
// `floor-index` is the floor of building both indexes: it reads a data file made by `make` once,
// in pieces of 1 MiB, builds both keys of every active record as the index keeps them (key 1:
// bytes 0-9 with the record position beside it; key 2: the integer at offset 16 most significant
// byte first, then the record position most significant byte first), sorts each key's entries in
// memory, and writes each sorted array once into OUT-DIR/key1.leaves and OUT-DIR/key2.leaves: a
// zero 512-byte block in front, then packed 512-byte leaves (the 14-byte node header, linked to
// their neighbours, then as many whole entries as fit, in the leaf entry formats of the engine:
// pointer and key for key 1, the key alone for key 2), through writes of 1 MiB, and one fsync of
// each file. No branch level, no compression, no high keys: nothing but what any build must do.
//
// `floor-rescan` is the floor of the rescan of a fixed-length data file: it reads the file in
// pieces of 1 MiB, links every deleted record to the deleted record before it (bytes 1-4, as the
// rescan links them), writes back each run of 4 KiB pages that holds a relinked record, then the
// first page with the header marked clean (active_count and delete_chain set), and syncs the file
// once. It changes the file: run it on a copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "btree/node_buffer.h"
#include "files/coding.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "tools/enginefile/engine_files.h"

namespace {

namespace ef = qv::enginefile;

constexpr std::uint16_t kFixedRecordLength = 128;
constexpr std::uint16_t kVariableFixedPart = 60;
constexpr std::uint16_t kVariableMinLength = 60;
constexpr std::uint16_t kVariableMaxLength = 200;
constexpr std::uint16_t kVariableNodeSize = 256;
constexpr std::uint16_t kDataExtension = 1024;
// The layout of the default workload, which sort-keys and the floors read.
constexpr int kKey1Length = 10;
constexpr int kKey2Offset = 16;
constexpr std::uint32_t kDeletedPercent = 5;
constexpr std::uint32_t kFreeAreaPercent = 1;
// Most records per data file, and most indexes per data file made here (the engine allows 6 key
// positions; the fifth key reaches 32 bytes past key 2).
constexpr unsigned long kMostRecords = 16000000;
constexpr int kMostIndexes = 5;
constexpr int kMostDataFiles = 3;

// splitmix64: small, fast, and the same sequence on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound) for a benchmark; bound > 0.
  std::uint32_t below(std::uint32_t bound) {
    return static_cast<std::uint32_t>((next() >> 32) * bound >> 32);
  }

 private:
  std::uint64_t state_;
};

// Letters for the bytes that no key reads, copied from a random window of one table.
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : table_(kSize) {
    Random r(seed);
    for (auto& c : table_) c = static_cast<char>('a' + r.below(26));
  }
  void fill(Random& r, std::uint8_t* out, std::size_t count) {
    const std::size_t start = r.below(static_cast<std::uint32_t>(kSize - count));
    std::memcpy(out, table_.data() + start, count);
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  std::vector<char> table_;
};

class Output {
 public:
  explicit Output(const std::string& name) : name_(name), file_(std::fopen(name.c_str(), "wb")) {
    if (file_ == nullptr) fail("cannot create");
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(const void* data, std::size_t count) {
    if (count != 0 && std::fwrite(data, 1, count, file_) != count) fail("cannot write");
  }
  void write(std::string_view text) { write(text.data(), text.size()); }
  void close() {
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) fail("cannot finish");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "qvault-workload: %s %s\n", what, name_.c_str());
    std::exit(2);
  }
  std::string name_;
  std::FILE* file_;
};

// ---------------------------------------------------------------------------------------------
// The shape of a workload: what the options of `make` choose. The defaults are the workload that
// `make` wrote before it had options, byte for byte.

enum class Key1Kind { kDigits, kLetters, kNames };

struct Shape {
  std::int32_t index_extension = 512;
  std::int32_t node_sectors = 4;  // 512-byte nodes
  std::int32_t buffers = 100;
  Key1Kind key1 = Key1Kind::kDigits;
  int key1_length = kKey1Length;
  int key_type = 0;  // of key 1
  std::uint32_t key2_per_value = 100;
  int indexes = 2;
  int data_files = 1;

  // Key 2 follows key 1 with a gap of at least 6 filler bytes, never before byte 16.
  int key2_offset() const { return std::max(kKey2Offset, key1_length + 6); }
  // The last byte that a key reads, plus one.
  int key_end() const {
    const int reach[] = {4, 4, 12, 16, 32};  // past key 2, for 1 to 5 indexes
    return key2_offset() + reach[indexes - 1];
  }
};

// A key of the parameter file and the column of the SQLite rows that holds the same bytes.
struct KeyColumn {
  int offset;
  int length;
  bool integer;  // the 4-byte little-endian integer, written as a number
};

// The columns of a row in order: key 1, key 2, then the text of keys 3 to 5 that are made; the
// rest of the record follows as one text column. Key 4 is its own 4 bytes followed by key 2.
std::vector<KeyColumn> key_columns(const Shape& s) {
  const int k2 = s.key2_offset();
  std::vector<KeyColumn> columns = {{0, s.key1_length, false}, {k2, 4, true}};
  const KeyColumn more[] = {{k2 + 4, 8, false}, {k2 + 12, 4, false}, {k2 + 16, 16, false}};
  for (int k = 3; k <= s.indexes; ++k) columns.push_back(more[k - 3]);
  return columns;
}

// The index lines of one data file: key 1 unique (segment mode 0), key 2 the integer with
// duplicates (segment mode 1, most significant byte first), keys 3 and 5 letters with
// duplicates, key 4 four letters and then key 2, with duplicates.
std::vector<ef::IndexLine> index_lines(const Shape& s, std::int32_t first_key_number,
                                       const std::string& suffix) {
  const int k2 = s.key2_offset();
  struct Key {
    int length;
    int type;
    int duplicates;
    std::vector<ef::SegmentLine> segments;
  };
  const Key keys[] = {
      {s.key1_length, s.key_type, 0, {{0, s.key1_length, 0}}},
      {8, 0, 1, {{k2, 4, 1}}},
      {12, 0, 1, {{k2 + 4, 8, 0}}},
      {12, 0, 1, {{k2 + 12, 4, 0}, {k2, 4, 1}}},
      {20, 0, 1, {{k2 + 16, 16, 0}}},
  };
  std::vector<ef::IndexLine> lines;
  for (int k = 1; k <= s.indexes; ++k) {
    const Key& key = keys[k - 1];
    ef::IndexLine line;
    line.key_number = first_key_number + k - 1;
    line.name = "key" + std::to_string(k) + suffix + ".idx";
    line.key_length = key.length;
    line.key_type = key.type;
    line.duplicate_flag = key.duplicates;
    line.extension_size = s.index_extension;
    line.segments = key.segments;
    lines.push_back(line);
  }
  return lines;
}

// Names for key 1 of kind kNames: stems and endings that share their leading letters, sorted as
// the keys compare (a name is followed by '-'), so that key order is the order of the values.
std::vector<std::string> key1_names() {
  const char* const stems[] = {"ABBOT",  "ANDERS", "BAKER",  "BARNES", "CARTER", "CLARK",
                               "DAVIS",  "EVANS",  "HARRIS", "HARRI",  "JOHN",   "MILLER",
                               "MORRIS", "PARKER", "ROBERT", "WILL"};
  const char* const endings[] = {"", "SON", "SONS", "TON"};
  std::vector<std::string> names;
  for (const char* stem : stems) {
    for (const char* ending : endings) names.push_back(std::string(stem) + ending + "-");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
constexpr int kNameDigits = 7;
constexpr int kLongestName = 10 + 1 + kNameDigits;  // the longest stem and ending, '-', digits

// Key 1 of every value 0 .. records - 1, unique and in the order of the values:
// - digits: the value in decimal with leading zeros;
// - letters: the value's bucket of the letter strings of the key's length (leading letters in
//   base 26), at a place in the bucket that a hash of the value chooses, so the letters look
//   random but keep the values' order;
// - names: a name (a run of values per name), '-', the value's number within its name in 7
//   digits, then spaces to the key's length: long shared prefixes and trailing pads.
class Key1Maker {
 public:
  Key1Maker(const Shape& s, std::uint32_t records, std::uint64_t seed)
      : kind_(s.key1), length_(s.key1_length), seed_(seed) {
    if (kind_ == Key1Kind::kLetters) {
      letters_ = std::min(length_, 12);
      std::uint64_t space = 1;
      for (int i = 0; i < letters_; ++i) space *= 26;
      step_ = space / records;
    }
    if (kind_ == Key1Kind::kNames) {
      names_ = key1_names();
      per_name_ = (records + static_cast<std::uint32_t>(names_.size()) - 1) /
                  static_cast<std::uint32_t>(names_.size());
    }
  }
  void put(std::uint8_t* record, std::uint32_t value) const {
    char text[64];
    switch (kind_) {
      case Key1Kind::kDigits:
        std::snprintf(text, sizeof text, "%0*u", length_, value);
        break;
      case Key1Kind::kLetters: {
        Random hash(seed_ ^ (std::uint64_t{value} << 20));
        std::uint64_t v = std::uint64_t{value} * step_ + hash.next() % step_;
        for (int i = letters_ - 1; i >= 0; --i, v /= 26) text[i] = static_cast<char>('A' + v % 26);
        for (int i = letters_; i < length_; ++i) text[i] = static_cast<char>('A' + hash.below(26));
        break;
      }
      case Key1Kind::kNames: {
        const int n = std::snprintf(text, sizeof text, "%s%0*u", names_[value / per_name_].c_str(),
                                    kNameDigits, value % per_name_);
        std::memset(text + n, ' ', static_cast<std::size_t>(length_ - n));
        break;
      }
    }
    std::memcpy(record, text, static_cast<std::size_t>(length_));
  }

 private:
  Key1Kind kind_;
  int length_;
  std::uint64_t seed_;
  int letters_ = 0;
  std::uint64_t step_ = 1;
  std::vector<std::string> names_;
  std::uint32_t per_name_ = 1;
};

// One CSV row: the key columns (text, or the integer as a number), then the record's other bytes
// as text (a zero byte of a variable part written as '.'), so that SQLite holds rows of the same
// size. `covered` marks the bytes of the key columns.
class Rows {
 public:
  explicit Rows(const Shape& s) : columns_(key_columns(s)), covered_(kVariableMaxLength, 0) {
    for (const KeyColumn& c : columns_) {
      std::fill_n(covered_.begin() + c.offset, c.length, 1);
    }
  }
  void append(std::string& rows, const std::uint8_t* record, std::size_t length) const {
    for (const KeyColumn& c : columns_) {
      if (c.integer) {
        rows += std::to_string(qv::load_u32_le(record + c.offset));
      } else {
        rows.append(reinterpret_cast<const char*>(record + c.offset),
                    static_cast<std::size_t>(c.length));
      }
      rows += ',';
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (covered_[i] != 0) continue;
      rows += record[i] == 0 ? '.' : static_cast<char>(record[i]);
    }
    rows += '\n';
  }

 private:
  std::vector<KeyColumn> columns_;
  std::vector<char> covered_;
};

// Key-1 values: 0 .. records - 1 in slot order, or a seeded permutation of them.
std::vector<std::uint32_t> key1_values(std::uint32_t records, bool ascending, Random& r) {
  std::vector<std::uint32_t> v(records);
  for (std::uint32_t i = 0; i < records; ++i) v[i] = i;
  if (!ascending) {
    for (std::uint32_t i = records; i > 1; --i) std::swap(v[i - 1], v[r.below(i)]);
  }
  return v;
}

struct Made {
  std::uint32_t active = 0;
  std::uint32_t deleted = 0;  // deleted records (fixed) or free areas (variable)
  std::uint64_t bytes = 0;
};

// One data file to make: its name and CSV name, and what goes into its records.
struct DataFile {
  const Shape& shape;
  std::string data;  // path of the data file
  std::string rows;  // path of the CSV rows
  std::uint32_t records;
  bool ascending;
  std::uint64_t seed;
};

// The keys and filler of one record of `length` bytes: key 1, filler, key 2, filler.
class Records {
 public:
  explicit Records(const DataFile& f)
      : key1_(f.shape, f.records, f.seed),
        key1_length_(f.shape.key1_length),
        key2_offset_(f.shape.key2_offset()),
        key2_range_(std::max<std::uint32_t>(1, f.records / f.shape.key2_per_value)) {}
  void make(std::uint8_t* record, std::size_t length, std::uint32_t key1, Random& r,
            Filler& filler) const {
    key1_.put(record, key1);
    filler.fill(r, record + key1_length_, static_cast<std::size_t>(key2_offset_ - key1_length_));
    qv::store_u32_le(record + key2_offset_, r.below(key2_range_));
    filler.fill(r, record + key2_offset_ + 4, length - static_cast<std::size_t>(key2_offset_) - 4);
  }

 private:
  Key1Maker key1_;
  int key1_length_;
  int key2_offset_;
  std::uint32_t key2_range_;
};

constexpr std::size_t kFlushBytes = 1 << 20;

// Writes out the records and rows gathered so far and empties both buffers.
void flush(Output& data, std::vector<std::uint8_t>& chunk, Output& rows, std::string& text) {
  data.write(chunk.data(), chunk.size());
  rows.write(text);
  chunk.clear();
  text.clear();
}

[[noreturn]] void too_many_records(std::uint32_t records) {
  std::fprintf(stderr, "qvault-workload: %u records do not fit one data file\n", records);
  std::exit(2);
}

Made make_fixed(const DataFile& f) {
  Random r(f.seed);
  Filler filler(f.seed ^ 0x5DEECE66Dull);
  const Records records(f);
  const Rows row(f.shape);
  Made made;
  const std::vector<std::uint32_t> keys = key1_values(f.records, f.ascending, r);
  const std::uint32_t first = ef::first_slot(kFixedRecordLength);
  const std::uint64_t end = first + std::uint64_t{f.records} * kFixedRecordLength;
  if (end > 0x7FFFFFFFull) too_many_records(f.records);

  // The header of an update that never finished: the counts and the chain are stale.
  qv::FileHeader h = ef::fixed_data_header(kFixedRecordLength, kDataExtension);
  h.set_update_flag(qv::kUpdateFlagInProgress);
  h.set_active_count(0);
  h.set_delete_chain(0);
  h.set_logical_end(static_cast<std::uint32_t>(end - 1));
  h.set_physical_end(static_cast<std::uint32_t>(end - 1));
  h.set_addition_counter(f.records);

  Output data(f.data);
  Output rows(f.rows);
  std::vector<std::uint8_t> head(first, 0);
  std::memcpy(head.data(), h.bytes.data(), qv::kFileHeaderSize);
  data.write(head.data(), head.size());

  std::vector<std::uint8_t> chunk;
  std::string text;
  std::uint32_t previous_deleted = 0;
  std::uint8_t record[kFixedRecordLength];
  for (std::uint32_t i = 0; i < f.records; ++i) {
    records.make(record, kFixedRecordLength, keys[i], r, filler);
    if (r.below(100) < kDeletedPercent) {
      const auto p = static_cast<std::uint32_t>(first + std::uint64_t{i} * kFixedRecordLength);
      record[0] = qv::kDeletedRecordByte;
      qv::store_u32_le(record + 1, previous_deleted);
      previous_deleted = p;
      ++made.deleted;
    } else {
      row.append(text, record, kFixedRecordLength);
      ++made.active;
    }
    chunk.insert(chunk.end(), record, record + kFixedRecordLength);
    if (chunk.size() >= kFlushBytes) flush(data, chunk, rows, text);
  }
  flush(data, chunk, rows, text);
  data.close();
  rows.close();
  made.bytes = end;
  return made;
}

Made make_variable(const DataFile& f) {
  Random r(f.seed);
  Filler filler(f.seed ^ 0x5DEECE66Dull);
  const Records records(f);
  const Rows row(f.shape);
  Made made;
  const std::vector<std::uint32_t> keys = key1_values(f.records, f.ascending, r);

  Output data(f.data);
  Output rows(f.rows);
  data.write(std::vector<std::uint8_t>(kVariableNodeSize, 0).data(), kVariableNodeSize);

  std::vector<std::uint8_t> chunk;
  std::string text;
  std::uint64_t position = kVariableNodeSize;  // where the next mark goes
  std::uint8_t record[kVariableMaxLength];
  auto put_area = [&](const qv::RecordMark& mark, const std::uint8_t* bytes) {
    std::uint8_t coded[qv::kRecordMarkSize];
    qv::encode_record_mark(mark, coded);
    chunk.insert(chunk.end(), coded, coded + qv::kRecordMarkSize);
    if (bytes != nullptr) {
      chunk.insert(chunk.end(), bytes, bytes + mark.area_length);
    } else {
      chunk.insert(chunk.end(), mark.area_length, 0);
    }
    position += qv::kRecordMarkSize + mark.area_length;
  };
  const auto length_range = static_cast<std::uint32_t>(kVariableMaxLength - kVariableMinLength + 1);
  for (std::uint32_t i = 0; i < f.records; ++i) {
    if (r.below(100) < kFreeAreaPercent) {
      const auto length = static_cast<std::uint16_t>(kVariableMinLength + r.below(length_range));
      put_area(ef::free_area(length).mark, nullptr);
      ++made.deleted;
    }
    const auto length = static_cast<std::uint16_t>(kVariableMinLength + r.below(length_range));
    records.make(record, length, keys[i], r, filler);
    // The variable part: fields of up to 20 letters, each ended by a zero byte.
    for (std::uint16_t j = kVariableFixedPart; j < length; ++j) {
      if ((j - kVariableFixedPart) % 21 == 20 || j + 1 == length) record[j] = 0;
    }
    put_area(qv::RecordMark{qv::kMarkActive, length, length}, record);
    row.append(text, record, length);
    ++made.active;
    if (chunk.size() >= kFlushBytes) flush(data, chunk, rows, text);
  }
  flush(data, chunk, rows, text);
  if (position > 0x7FFFFFFFull) too_many_records(f.records);

  qv::FileHeader h =
      ef::variable_data_header(kVariableNodeSize, kVariableFixedPart, kDataExtension);
  h.set_update_flag(qv::kUpdateFlagInProgress);
  h.set_logical_end(static_cast<std::uint32_t>(position - 1));
  h.set_physical_end(static_cast<std::uint32_t>(position - 1));
  h.set_addition_counter(f.records);
  data.close();
  rows.close();
  // The header goes in last, over the zero bytes written first.
  std::FILE* file = std::fopen(f.data.c_str(), "r+b");
  if (file == nullptr ||
      std::fwrite(h.bytes.data(), 1, qv::kFileHeaderSize, file) !=
          static_cast<std::size_t>(qv::kFileHeaderSize) ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "qvault-workload: cannot write the header of %s\n", f.data.c_str());
    std::exit(2);
  }
  made.bytes = position;
  return made;
}

// File names of data file d (from 0): data.dat, rows.csv and key1.idx for the first, data-2.dat,
// rows-2.csv and key1-2.idx for the second, and so on.
std::string file_suffix(int d) {
  std::string suffix;
  if (d > 0) suffix.append("-").append(std::to_string(d + 1));
  return suffix;
}

void write_parameter_files(const std::string& dir, const Shape& s, bool variable) {
  ef::ParameterFile rescan;
  rescan.start.buffer_count = s.buffers;
  rescan.start.node_sectors = s.node_sectors;
  ef::ParameterFile rebuild = rescan;
  std::int32_t number = 0;
  for (int d = 0; d < s.data_files; ++d) {
    ef::DataFileLine line;
    line.number = number;
    line.name = "data" + file_suffix(d) + ".dat";
    line.record_length = variable ? kVariableFixedPart : kFixedRecordLength;
    line.extension_size = kDataExtension;
    line.file_mode = variable ? qv::kModeVariable : 0;
    rescan.data_files.push_back(line);
    rescan.data_files.back().number = d;
    line.indexes = index_lines(s, number + 1, file_suffix(d));
    rebuild.data_files.push_back(line);
    number += 1 + s.indexes;
  }
  const std::pair<const char*, const ef::ParameterFile*> files[] = {{"/rebuild.par", &rebuild},
                                                                    {"/rescan.par", &rescan}};
  for (const auto& [name, file] : files) {
    Output out(dir + name);
    out.write(ef::parameter_text(*file));
    out.close();
  }
}

// The options of `make`, each followed by its value. Returns false on anything unknown or out of
// range, after a line on standard error that says what.
bool read_shape(int argc, char** argv, int first, Shape& s) {
  for (int i = first; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qvault-workload: %s needs a value\n", argv[i]);
      return false;
    }
    const std::string_view text = argv[i + 1];
    if (name == "--key1") {
      if (text == "digits") {
        s.key1 = Key1Kind::kDigits;
      } else if (text == "letters") {
        s.key1 = Key1Kind::kLetters;
      } else if (text == "names") {
        s.key1 = Key1Kind::kNames;
      } else {
        std::fprintf(stderr, "qvault-workload: --key1 is digits, letters or names\n");
        return false;
      }
      continue;
    }
    struct Number {
      const char* name;
      long least;
      long most;
      std::function<void(long)> set;
    };
    const Number numbers[] = {
        {"--index-extension", 1, 65535,
         [&](long v) { s.index_extension = static_cast<std::int32_t>(v); }},
        {"--node-sectors", 1, 255, [&](long v) { s.node_sectors = static_cast<std::int32_t>(v); }},
        {"--buffers", 3, 32767, [&](long v) { s.buffers = static_cast<std::int32_t>(v); }},
        {"--key1-length", 6, 32, [&](long v) { s.key1_length = static_cast<int>(v); }},
        {"--key-type", 0, 255, [&](long v) { s.key_type = static_cast<int>(v); }},
        {"--key2-per-value", 1, long{kMostRecords},
         [&](long v) { s.key2_per_value = static_cast<std::uint32_t>(v); }},
        {"--indexes", 1, kMostIndexes, [&](long v) { s.indexes = static_cast<int>(v); }},
        {"--data-files", 1, kMostDataFiles, [&](long v) { s.data_files = static_cast<int>(v); }},
    };
    const Number* option = nullptr;
    for (const Number& n : numbers) {
      if (name == n.name) option = &n;
    }
    if (option == nullptr) {
      std::fprintf(stderr, "qvault-workload: unknown option %s\n", argv[i]);
      return false;
    }
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != 0 || value < option->least || value > option->most) {
      std::fprintf(stderr, "qvault-workload: %s is a number from %ld to %ld\n", option->name,
                   option->least, option->most);
      return false;
    }
    option->set(value);
  }
  return true;
}

// Whether the keys fit the records and key 1 can hold every value; a line on standard error when
// not.
bool shape_fits(const Shape& s, std::uint32_t records, bool variable) {
  const int room = variable ? kVariableFixedPart : kFixedRecordLength;
  if (s.key_end() > room) {
    std::fprintf(stderr,
                 "qvault-workload: the keys reach byte %d, past the %d bytes of a record%s\n",
                 s.key_end(), room, variable ? "'s fixed part" : "");
    return false;
  }
  double values = 1;
  for (int i = 0; i < std::min(s.key1_length, 12); ++i) {
    values *= s.key1 == Key1Kind::kDigits ? 10 : 26;
  }
  if (s.key1 == Key1Kind::kNames ? s.key1_length < kLongestName : values < records) {
    std::fprintf(stderr, "qvault-workload: a key 1 of %d bytes cannot hold %u different %s\n",
                 s.key1_length, records, s.key1 == Key1Kind::kNames ? "names" : "values");
    return false;
  }
  return true;
}

int make(int argc, char** argv) {
  if (argc < 7) return -1;
  const std::string_view kind = argv[2];
  const std::string_view order = argv[4];
  char* end = nullptr;
  const unsigned long records = std::strtoul(argv[3], &end, 10);
  const bool records_ok = *end == 0 && records > 0 && records <= kMostRecords;
  const unsigned long long seed = std::strtoull(argv[5], &end, 10);
  const bool seed_ok = *end == 0;
  if ((kind != "fixed" && kind != "variable") || (order != "ascending" && order != "random") ||
      !records_ok || !seed_ok) {
    return -1;
  }
  const std::string dir = argv[6];
  const bool variable = kind == "variable";
  const bool ascending = order == "ascending";
  const auto n = static_cast<std::uint32_t>(records);
  Shape shape;
  if (!read_shape(argc, argv, 7, shape) || !shape_fits(shape, n, variable)) return 2;

  for (int d = 0; d < shape.data_files; ++d) {
    const std::string suffix = file_suffix(d);
    // Each further data file gets the next seed: its own keys and order.
    const std::string data = dir + "/data" + suffix + ".dat";
    const std::string rows = dir + "/rows" + suffix + ".csv";
    const DataFile file{shape, data, rows, n, ascending, seed + static_cast<unsigned long long>(d)};
    const Made made = variable ? make_variable(file) : make_fixed(file);
    std::string label;
    if (shape.data_files > 1) label.append("data").append(suffix).append(".dat: ");
    std::printf("%s%s %s: %u active records, %u %s, %llu bytes, seed %llu\n", label.c_str(),
                std::string(kind).c_str(), std::string(order).c_str(), made.active, made.deleted,
                variable ? "free areas" : "deleted records",
                static_cast<unsigned long long>(made.bytes),
                static_cast<unsigned long long>(file.seed));
  }
  write_parameter_files(dir, shape, variable);
  return 0;
}

// Reads a data file made by `make` sequentially through a large stdio buffer.
class Input {
 public:
  explicit Input(const char* name) : file_(std::fopen(name, "rb")) {
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Input() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  bool open() const { return file_ != nullptr; }
  bool read(void* out, std::size_t count) {
    if (std::fread(out, 1, count, file_) != count) return false;
    position_ += count;
    return true;
  }
  bool skip_to(std::uint64_t position) {
    if (position < position_) return false;
    std::uint8_t sink[256];
    while (position_ < position) {
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof sink, position - position_));
      if (!read(sink, step)) return false;
    }
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t position_ = 0;
};

int sort_keys(int argc, char** argv) {
  if (argc != 3) return -1;
  Input in(argv[2]);
  qv::FileHeader h;
  if (!in.open() || !in.read(h.bytes.data(), qv::kFileHeaderSize)) {
    std::fprintf(stderr, "qvault-workload: cannot read %s\n", argv[2]);
    return 2;
  }
  using Key = std::array<std::uint8_t, kKey1Length>;
  std::vector<Key> keys;
  std::uint8_t record[65536];
  Key key;
  if (h.file_type() == qv::kFileTypeFixed) {
    const std::uint16_t length = h.record_length();
    if (length < kKey1Length || !in.skip_to(ef::first_slot(length))) return 2;
    while (in.read(record, length)) {
      if (record[0] == qv::kDeletedRecordByte) continue;
      std::memcpy(key.data(), record, kKey1Length);
      keys.push_back(key);
    }
  } else {
    if (!in.skip_to(h.node_size())) return 2;
    std::uint8_t coded[qv::kRecordMarkSize];
    while (in.read(coded, sizeof coded)) {
      const qv::RecordMark mark = qv::decode_record_mark(coded);
      if (!in.read(record, mark.area_length)) break;
      if (mark.mark != qv::kMarkActive || mark.used_length < kKey1Length) continue;
      std::memcpy(key.data(), record, kKey1Length);
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  if (keys.empty()) {
    std::printf("0 keys\n");
  } else {
    std::printf("%zu keys sorted, from %.10s to %.10s\n", keys.size(),
                reinterpret_cast<const char*>(keys.front().data()),
                reinterpret_cast<const char*>(keys.back().data()));
  }
  return 0;
}

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kLeafBytes = 512;

[[noreturn]] void fail_on(const char* what, const std::string& name) {
  std::fprintf(stderr, "qvault-workload: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(2);
}

// Reads a file from its start in pieces of kPieceBytes with read(2) and hands out its bytes in
// order, `count` at a time, without a copy unless they lie across the end of a piece.
class Pieces {
 public:
  explicit Pieces(const std::string& name)
      : name_(name), fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kPieceBytes) {
    if (fd_ < 0) fail_on("cannot open", name_);
  }
  ~Pieces() { ::close(fd_); }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // The next `count` bytes (count <= kPieceBytes), or nullptr when the file ends first.
  const std::uint8_t* take(std::size_t count) {
    if (end_ - start_ < count && !refill(count)) return nullptr;
    const std::uint8_t* p = buffer_.data() + start_;
    start_ += count;
    position_ += count;
    return p;
  }
  bool skip_to(std::uint64_t position) {
    while (position_ < position) {
      const auto step =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, position - position_));
      if (take(step) == nullptr) return false;
    }
    return position_ == position;
  }
  // File position of the next byte that take() hands out.
  std::uint64_t position() const { return position_; }

 private:
  bool refill(std::size_t count) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < count) {
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_on("cannot read", name_);
      if (got == 0) return false;
      end_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::string name_;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;
};

// A key-1 entry: the ten key bytes as two big-endian numbers, so that comparing the numbers
// orders the entries as comparing the bytes would, and the record position.
struct Key1Entry {
  std::uint64_t high;  // bytes 0-7
  std::uint16_t low;   // bytes 8-9
  std::uint32_t position;
  bool operator<(const Key1Entry& o) const { return high != o.high ? high < o.high : low < o.low; }
};
static_assert(kKey1Length == 10);

// A key-2 entry is the whole 8-byte key read as one big-endian number: the 4 bytes of the
// integer, most significant first (segment mode 1), then the record position. Positions are
// unique, so the keys are.
std::uint64_t key2_entry(const std::uint8_t* record, std::uint32_t position) {
  return (std::uint64_t{qv::load_u32_le(record + kKey2Offset)} << 32) | position;
}

struct Keys {
  std::vector<Key1Entry> key1;
  std::vector<std::uint64_t> key2;
};

void add_keys(Keys& keys, const std::uint8_t* record, std::uint32_t position) {
  std::uint8_t high[8];
  std::memcpy(high, record, sizeof high);
  const std::uint64_t h = (std::uint64_t{qv::load_u32_be(high)} << 32) | qv::load_u32_be(high + 4);
  keys.key1.push_back(Key1Entry{h, qv::load_u16_be(record + 8), position});
  keys.key2.push_back(key2_entry(record, position));
}

// Both keys of every active record of a data file made by `make`; the position of a
// fixed-length record is its slot's, that of a variable-length record the first byte after its
// mark.
Keys read_keys(const std::string& name) {
  Pieces in(name);
  const std::uint8_t* head = in.take(qv::kFileHeaderSize);
  if (head == nullptr) fail_on("cannot read the header of", name);
  qv::FileHeader h;
  std::memcpy(h.bytes.data(), head, qv::kFileHeaderSize);
  Keys keys;
  if (h.file_type() == qv::kFileTypeFixed) {
    const std::uint16_t length = h.record_length();
    const std::uint32_t first = ef::first_slot(length);
    if (length < kKey2Offset + 4 || !in.skip_to(first)) fail_on("no records in", name);
    const std::uint64_t bytes = h.logical_end() + std::uint64_t{1};
    if (bytes > first) {
      const std::uint64_t slots = (bytes - first) / length;
      keys.key1.reserve(static_cast<std::size_t>(slots));
      keys.key2.reserve(static_cast<std::size_t>(slots));
    }
    for (;;) {
      const auto position = static_cast<std::uint32_t>(in.position());
      const std::uint8_t* record = in.take(length);
      if (record == nullptr) break;
      if (record[0] != qv::kDeletedRecordByte) add_keys(keys, record, position);
    }
  } else {
    if (!in.skip_to(h.node_size())) fail_on("no areas in", name);
    for (;;) {
      const std::uint8_t* coded = in.take(qv::kRecordMarkSize);
      if (coded == nullptr) break;
      const qv::RecordMark mark = qv::decode_record_mark(coded);
      const auto position = static_cast<std::uint32_t>(in.position());
      const std::uint8_t* area = in.take(mark.area_length);
      if (area == nullptr) break;
      if (mark.mark == qv::kMarkActive && mark.used_length >= kKey2Offset + 4) {
        add_keys(keys, area, position);
      }
    }
  }
  return keys;
}

// Writes 512-byte leaves into a new file: a zero block in front (where an index file keeps its
// headers), then the leaves, each with its node header and `per_leaf` entries of `entry_bytes`
// (fewer in the last), the rest of the leaf zero; `store(i, out)` puts entry i at out. The
// leaves go out through a buffer of kPieceBytes, and the file is synced once.
struct Leaves {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

template <typename Store>
Leaves write_leaves(const std::string& name, std::size_t entries, std::size_t entry_bytes,
                    Store store) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_on("cannot create", name);
  std::vector<std::uint8_t> buffer(kPieceBytes, 0);
  std::size_t used = kLeafBytes;  // the zero block in front
  std::uint64_t written = 0;
  auto drain = [&]() {
    std::size_t done = 0;
    while (done < used) {
      const ssize_t n = ::write(fd, buffer.data() + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_on("cannot write", name);
      done += static_cast<std::size_t>(n);
    }
    written += used;
    std::memset(buffer.data(), 0, used);
    used = 0;
  };
  const std::size_t per_leaf = (kLeafBytes - qv::kNodeHeaderSize) / entry_bytes;
  const std::size_t leaves = (entries + per_leaf - 1) / per_leaf;
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
    if (used == buffer.size()) drain();
    std::uint8_t* node = buffer.data() + used;
    const std::size_t from = leaf * per_leaf;
    const std::size_t to = std::min(entries, from + per_leaf);
    const std::uint64_t at = kLeafBytes * (leaf + 1);
    qv::NodeHeader header;
    header.right_link = leaf + 1 < leaves ? static_cast<std::uint32_t>(at + kLeafBytes) : 0;
    header.left_link = leaf > 0 ? static_cast<std::uint32_t>(at - kLeafBytes) : 0;
    header.key_count = static_cast<std::int16_t>(to - from);
    header.bytes_used = static_cast<std::uint16_t>((to - from) * entry_bytes);
    header.leaf_flag = 1;
    qv::encode_node_header(header, node);
    std::uint8_t* out = node + qv::kNodeHeaderSize;
    for (std::size_t i = from; i < to; ++i, out += entry_bytes) store(i, out);
    used += kLeafBytes;
  }
  drain();
  if (::fsync(fd) != 0) fail_on("cannot sync", name);
  if (::close(fd) != 0) fail_on("cannot close", name);
  return Leaves{leaves, written};
}

int floor_index(int argc, char** argv) {
  if (argc != 4) return -1;
  const std::string dir = argv[3];
  Keys keys = read_keys(argv[2]);
  std::sort(keys.key1.begin(), keys.key1.end());
  std::sort(keys.key2.begin(), keys.key2.end());
  // Key 1 has no duplicates: leaf entry format 1, the 4-byte pointer (little-endian), then the
  // key. Key 2 allows them: format 0, the key alone, whose last 4 bytes are the position.
  const Leaves one =
      write_leaves(dir + "/key1.leaves", keys.key1.size(), 4 + kKey1Length,
                   [&](std::size_t i, std::uint8_t* out) {
                     const Key1Entry& k = keys.key1[i];
                     qv::store_u32_le(out, k.position);
                     qv::store_u32_be(out + 4, static_cast<std::uint32_t>(k.high >> 32));
                     qv::store_u32_be(out + 8, static_cast<std::uint32_t>(k.high));
                     qv::store_u16_be(out + 12, k.low);
                   });
  const Leaves two = write_leaves(dir + "/key2.leaves", keys.key2.size(), 8,
                                  [&](std::size_t i, std::uint8_t* out) {
                                    const std::uint64_t k = keys.key2[i];
                                    qv::store_u32_be(out, static_cast<std::uint32_t>(k >> 32));
                                    qv::store_u32_be(out + 4, static_cast<std::uint32_t>(k));
                                  });
  std::printf(
      "%zu active records; key 1: %zu entries in %zu leaves, %llu bytes; key 2: %zu "
      "entries in %zu leaves, %llu bytes\n",
      keys.key1.size(), keys.key1.size(), one.count, static_cast<unsigned long long>(one.bytes),
      keys.key2.size(), two.count, static_cast<unsigned long long>(two.bytes));
  return 0;
}

void pwrite_all(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t at,
                const std::string& name) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, data + done, count - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_on("cannot write", name);
    done += static_cast<std::size_t>(n);
  }
}

int floor_rescan(int argc, char** argv) {
  if (argc != 3) return -1;
  const std::string name = argv[2];
  const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail_on("cannot open", name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_on("cannot stat", name);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  qv::FileHeader h;
  if (size < qv::kFileHeaderSize ||
      ::pread(fd, h.bytes.data(), qv::kFileHeaderSize, 0) != qv::kFileHeaderSize) {
    fail_on("cannot read the header of", name);
  }
  const std::uint16_t length = h.record_length();
  if (h.file_type() != qv::kFileTypeFixed || length < 5) {
    std::fprintf(stderr, "qvault-workload: %s is no fixed-length data file\n", name.c_str());
    return 2;
  }

  std::vector<std::uint8_t> piece(kPieceBytes);
  std::vector<std::uint8_t> first_page;  // written last, with the header
  std::vector<char> dirty(kPieceBytes / kPageBytes);
  // Link bytes of a record whose first byte ends a piece: they go into the next one.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> carried;
  std::uint64_t slot = ef::first_slot(length);
  std::uint32_t previous = 0;
  std::uint32_t active = 0;
  std::uint32_t deleted = 0;
  std::uint64_t pages = 0;
  std::uint64_t writes = 0;
  for (std::uint64_t at = 0; at < size;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, size - at));
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd, piece.data() + got, count - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_on("cannot read", name);
      got += static_cast<std::size_t>(n);
    }
    const std::uint64_t end = at + count;
    std::fill(dirty.begin(), dirty.end(), 0);
    auto put = [&](std::uint64_t position, std::uint8_t byte) {
      if (position >= end) {
        carried.emplace_back(position, byte);
        return;
      }
      piece[position - at] = byte;
      dirty[(position - at) / kPageBytes] = 1;
    };
    const auto waiting = std::move(carried);
    carried.clear();
    for (const auto& [position, byte] : waiting) put(position, byte);
    for (; slot < end && slot + length <= size; slot += length) {
      if (piece[slot - at] != qv::kDeletedRecordByte) {
        ++active;
        continue;
      }
      std::uint8_t link[4];
      qv::store_u32_le(link, previous);
      for (std::uint64_t j = 0; j < 4; ++j) put(slot + 1 + j, link[j]);
      previous = static_cast<std::uint32_t>(slot);
      ++deleted;
    }
    if (at == 0) {
      first_page.assign(piece.begin(),
                        piece.begin() + static_cast<std::ptrdiff_t>(std::min(count, kPageBytes)));
      dirty[0] = 0;
    }
    // Each run of changed pages in one write; the last page of the file may be short.
    const std::size_t page_count = (count + kPageBytes - 1) / kPageBytes;
    for (std::size_t p = 0; p < page_count;) {
      if (dirty[p] == 0) {
        ++p;
        continue;
      }
      std::size_t q = p;
      while (q < page_count && dirty[q] != 0) ++q;
      const std::size_t from = p * kPageBytes;
      const std::size_t to = std::min(count, q * kPageBytes);
      pwrite_all(fd, piece.data() + from, to - from, at + from, name);
      pages += q - p;
      ++writes;
      p = q;
    }
    at = end;
  }
  // The header of a finished rescan, in the first page, which goes out last.
  h.set_update_flag(qv::kUpdateFlagClean);
  h.set_active_count(static_cast<std::int32_t>(active));
  h.set_delete_chain(previous);
  std::memcpy(first_page.data(), h.bytes.data(), qv::kFileHeaderSize);
  pwrite_all(fd, first_page.data(), first_page.size(), 0, name);
  ++pages;
  ++writes;
  if (::fsync(fd) != 0) fail_on("cannot sync", name);
  if (::close(fd) != 0) fail_on("cannot close", name);
  std::printf(
      "%u active records, %u deleted records relinked; %llu pages written in %llu "
      "writes, one sync\n",
      active, deleted, static_cast<unsigned long long>(pages),
      static_cast<unsigned long long>(writes));
  return 0;
}

constexpr const char* kUsage =
    "usage: qvault-workload make fixed|variable RECORDS ascending|random SEED DIRECTORY\n"
    "         [--index-extension BYTES] [--node-sectors N] [--buffers N]\n"
    "         [--key1 digits|letters|names] [--key1-length N] [--key-type T]\n"
    "         [--key2-per-value N] [--indexes N] [--data-files N]\n"
    "       qvault-workload sort-keys DATA-FILE\n"
    "       qvault-workload floor-index DATA-FILE OUT-DIR\n"
    "       qvault-workload floor-rescan DATA-FILE\n";

}  // namespace

int main(int argc, char** argv) {
  int status = -1;
  if (argc >= 2 && std::string_view(argv[1]) == "make") status = make(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "sort-keys") status = sort_keys(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "floor-index") status = floor_index(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "floor-rescan") status = floor_rescan(argc, argv);
  if (status < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return status;
}
