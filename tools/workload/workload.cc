// tools/workload/workload.cc: qvault-workload, the maker of the benchmark's workloads.
//
//   qvault-workload make fixed|variable RECORDS ascending|random SEED DIRECTORY
//   qvault-workload sort-keys DATA-FILE
//
// `make` writes, into an existing DIRECTORY:
//   data.dat     the data file as an interrupted update leaves it (update_flag 0xFF, stale
//                active_count and delete_chain), so that every run must rescan it;
//   rebuild.par  its parameter file with the two keys;
//   rescan.par   the same data file line with no keys, for the rescan alone;
//   rows.csv     the active records as the rows key1,key2,rest, for SQLite;
// and prints one line of facts about what it wrote. The same arguments give the same bytes.
//
// The records: key 1 is bytes 0-9, ten decimal digits, unique (segment mode 0, no duplicates);
// key 2 is a 4-byte little-endian integer at offset 16 with about 100 records per value
// (segment mode 1, duplicates allowed, so the key is the 4 bytes and the record position). The
// other bytes are lower-case letters. A fixed-length file holds RECORDS slots of 128 bytes, about
// 5 % of them deleted (first byte 0xFF, bytes 1-4 the position of the deleted record before it,
// as the rescan links them too; the rescan rewrites every one all the same). A variable-length
// file holds RECORDS active records of 60 to 200 bytes (a 60-byte fixed part, then
// zero-terminated fields), with a free area of 60 to 200 bytes in front of about 1 % of them.
//
// `sort-keys` is the benchmark's in-memory reference: it reads a data file made by `make`, copies
// the key-1 bytes of every active record into memory, sorts them and prints the count and the
// smallest and largest key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
constexpr std::int32_t kIndexExtension = 512;
constexpr std::int32_t kBufferCount = 100;
constexpr std::int32_t kNodeSectors = 4;  // 512-byte nodes
constexpr int kKey1Length = 10;
constexpr int kKey2Offset = 16;
constexpr std::uint32_t kRecordsPerKey2Value = 100;
constexpr std::uint32_t kDeletedPercent = 5;
constexpr std::uint32_t kFreeAreaPercent = 1;
constexpr std::uint8_t kDeletedMark = 0xFF;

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

void put_key1(std::uint8_t* record, std::uint32_t value) {
  char digits[kKey1Length + 1];
  std::snprintf(digits, sizeof digits, "%010u", value);
  std::memcpy(record, digits, kKey1Length);
}

// One CSV row: the key-1 digits, the key-2 value, and the record's other bytes as text (a zero
// byte of a variable part written as '.'), so that SQLite holds rows of the same size.
void append_row(std::string& rows, const std::uint8_t* record, std::size_t length) {
  rows.append(reinterpret_cast<const char*>(record), kKey1Length);
  rows += ',';
  rows += std::to_string(qv::load_u32_le(record + kKey2Offset));
  rows += ',';
  for (std::size_t i = kKey1Length; i < length; ++i) {
    if (i >= kKey2Offset && i < kKey2Offset + 4) continue;
    rows += record[i] == 0 ? '.' : static_cast<char>(record[i]);
  }
  rows += '\n';
}

// Key-1 values: 0 .. records - 1 in slot order, or a seeded permutation of them.
std::vector<std::uint32_t> key1_values(std::uint32_t records, bool ascending, Random& r) {
  std::vector<std::uint32_t> v(records);
  for (std::uint32_t i = 0; i < records; ++i) v[i] = i;
  if (!ascending) {
    for (std::uint32_t i = records; i > 1; --i) std::swap(v[i - 1], v[r.below(i)]);
  }
  return v;
}

std::uint32_t key2_values(std::uint32_t records) {
  return std::max<std::uint32_t>(1, records / kRecordsPerKey2Value);
}

struct Made {
  std::uint32_t active = 0;
  std::uint32_t deleted = 0;  // deleted records (fixed) or free areas (variable)
  std::uint64_t bytes = 0;
};

constexpr std::size_t kFlushBytes = 1 << 20;

// Writes out the records and rows gathered so far and empties both buffers.
void flush(Output& data, std::vector<std::uint8_t>& chunk, Output& rows, std::string& text) {
  data.write(chunk.data(), chunk.size());
  rows.write(text);
  chunk.clear();
  text.clear();
}

Made make_fixed(const std::string& dir, std::uint32_t records, bool ascending, Random& r,
                Filler& filler) {
  Made made;
  const std::vector<std::uint32_t> keys = key1_values(records, ascending, r);
  const std::uint32_t key2_range = key2_values(records);
  const std::uint32_t first = ef::first_slot(kFixedRecordLength);
  const std::uint64_t end = first + std::uint64_t{records} * kFixedRecordLength;
  if (end > 0x7FFFFFFFull) {
    std::fprintf(stderr, "qvault-workload: %u records do not fit one data file\n", records);
    std::exit(2);
  }

  // The header of an update that never finished: the counts and the chain are stale.
  qv::FileHeader h = ef::fixed_data_header(kFixedRecordLength, kDataExtension);
  h.set_update_flag(qv::kUpdateFlagInProgress);
  h.set_active_count(0);
  h.set_delete_chain(0);
  h.set_logical_end(static_cast<std::uint32_t>(end - 1));
  h.set_physical_end(static_cast<std::uint32_t>(end - 1));
  h.set_addition_counter(records);

  Output data(dir + "/data.dat");
  Output rows(dir + "/rows.csv");
  std::vector<std::uint8_t> head(first, 0);
  std::memcpy(head.data(), h.bytes.data(), qv::kFileHeaderSize);
  data.write(head.data(), head.size());

  std::vector<std::uint8_t> chunk;
  std::string text;
  std::uint32_t previous_deleted = 0;
  std::uint8_t record[kFixedRecordLength];
  for (std::uint32_t i = 0; i < records; ++i) {
    put_key1(record, keys[i]);
    filler.fill(r, record + kKey1Length, kKey2Offset - kKey1Length);
    qv::store_u32_le(record + kKey2Offset, r.below(key2_range));
    filler.fill(r, record + kKey2Offset + 4, kFixedRecordLength - kKey2Offset - 4);
    if (r.below(100) < kDeletedPercent) {
      const auto p = static_cast<std::uint32_t>(first + std::uint64_t{i} * kFixedRecordLength);
      record[0] = kDeletedMark;
      qv::store_u32_le(record + 1, previous_deleted);
      previous_deleted = p;
      ++made.deleted;
    } else {
      append_row(text, record, kFixedRecordLength);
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

Made make_variable(const std::string& dir, std::uint32_t records, bool ascending, Random& r,
                   Filler& filler) {
  Made made;
  const std::vector<std::uint32_t> keys = key1_values(records, ascending, r);
  const std::uint32_t key2_range = key2_values(records);

  Output data(dir + "/data.dat");
  Output rows(dir + "/rows.csv");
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
  for (std::uint32_t i = 0; i < records; ++i) {
    if (r.below(100) < kFreeAreaPercent) {
      const auto length = static_cast<std::uint16_t>(kVariableMinLength + r.below(length_range));
      put_area(ef::free_area(length).mark, nullptr);
      ++made.deleted;
    }
    const auto length = static_cast<std::uint16_t>(kVariableMinLength + r.below(length_range));
    put_key1(record, keys[i]);
    filler.fill(r, record + kKey1Length, kKey2Offset - kKey1Length);
    qv::store_u32_le(record + kKey2Offset, r.below(key2_range));
    filler.fill(r, record + kKey2Offset + 4, length - kKey2Offset - 4u);
    // The variable part: fields of up to 20 letters, each ended by a zero byte.
    for (std::uint16_t j = kVariableFixedPart; j < length; ++j) {
      if ((j - kVariableFixedPart) % 21 == 20 || j + 1 == length) record[j] = 0;
    }
    put_area(qv::RecordMark{qv::kMarkActive, length, length}, record);
    append_row(text, record, length);
    ++made.active;
    if (chunk.size() >= kFlushBytes) flush(data, chunk, rows, text);
  }
  flush(data, chunk, rows, text);
  if (position > 0x7FFFFFFFull) {
    std::fprintf(stderr, "qvault-workload: %u records do not fit one data file\n", records);
    std::exit(2);
  }

  qv::FileHeader h =
      ef::variable_data_header(kVariableNodeSize, kVariableFixedPart, kDataExtension);
  h.set_update_flag(qv::kUpdateFlagInProgress);
  h.set_logical_end(static_cast<std::uint32_t>(position - 1));
  h.set_physical_end(static_cast<std::uint32_t>(position - 1));
  h.set_addition_counter(records);
  data.close();
  rows.close();
  // The header goes in last, over the zero bytes written first.
  std::FILE* f = std::fopen((dir + "/data.dat").c_str(), "r+b");
  if (f == nullptr ||
      std::fwrite(h.bytes.data(), 1, qv::kFileHeaderSize, f) !=
          static_cast<std::size_t>(qv::kFileHeaderSize) ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "qvault-workload: cannot write the header of %s/data.dat\n", dir.c_str());
    std::exit(2);
  }
  made.bytes = position;
  return made;
}

void write_parameter_files(const std::string& dir, bool variable) {
  ef::DataFileLine line;
  line.number = 0;
  line.name = "data.dat";
  line.record_length = variable ? kVariableFixedPart : kFixedRecordLength;
  line.extension_size = kDataExtension;
  line.file_mode = variable ? qv::kModeVariable : 0;

  ef::ParameterFile rescan;
  rescan.start.buffer_count = kBufferCount;
  rescan.start.node_sectors = kNodeSectors;
  rescan.data_files.push_back(line);

  ef::IndexLine key1;
  key1.key_number = 1;
  key1.name = "key1.idx";
  key1.key_length = kKey1Length;
  key1.key_type = 0;
  key1.duplicate_flag = 0;
  key1.extension_size = kIndexExtension;
  key1.segments = {{0, kKey1Length, 0}};
  ef::IndexLine key2;
  key2.key_number = 2;
  key2.name = "key2.idx";
  key2.key_length = 8;
  key2.key_type = 0;
  key2.duplicate_flag = 1;
  key2.extension_size = kIndexExtension;
  key2.segments = {{kKey2Offset, 4, 1}};
  ef::ParameterFile rebuild = rescan;
  rebuild.data_files[0].indexes = {key1, key2};

  const std::pair<const char*, const ef::ParameterFile*> files[] = {{"/rebuild.par", &rebuild},
                                                                    {"/rescan.par", &rescan}};
  for (const auto& [name, file] : files) {
    Output out(dir + name);
    out.write(ef::parameter_text(*file));
    out.close();
  }
}

int make(int argc, char** argv) {
  if (argc != 7) return -1;
  const std::string_view kind = argv[2];
  const std::string_view order = argv[4];
  char* end = nullptr;
  const unsigned long records = std::strtoul(argv[3], &end, 10);
  const bool records_ok = *end == 0 && records > 0 && records <= 16000000;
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

  Random r(seed);
  Filler filler(seed ^ 0x5DEECE66Dull);
  const Made made = variable ? make_variable(dir, n, ascending, r, filler)
                             : make_fixed(dir, n, ascending, r, filler);
  write_parameter_files(dir, variable);
  std::printf("%s %s: %u active records, %u %s, %llu bytes, seed %llu\n", std::string(kind).c_str(),
              std::string(order).c_str(), made.active, made.deleted,
              variable ? "free areas" : "deleted records",
              static_cast<unsigned long long>(made.bytes), seed);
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
      if (record[0] == kDeletedMark) continue;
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

constexpr const char* kUsage =
    "usage: qvault-workload make fixed|variable RECORDS ascending|random SEED DIRECTORY\n"
    "       qvault-workload sort-keys DATA-FILE\n";

}  // namespace

int main(int argc, char** argv) {
  int status = -1;
  if (argc >= 2 && std::string_view(argv[1]) == "make") status = make(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "sort-keys") status = sort_keys(argc, argv);
  if (status < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return status;
}
