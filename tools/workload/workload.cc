// tools/workload/workload.cc: qvault-workload, the maker of the benchmark's workloads.
//
//   qvault-workload make fixed|variable RECORDS ascending|random SEED DIRECTORY
//   qvault-workload sort-keys DATA-FILE
//   qvault-workload floor-index DATA-FILE OUT-DIR
//   qvault-workload floor-rescan DATA-FILE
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
constexpr std::int32_t kIndexExtension = 512;
constexpr std::int32_t kBufferCount = 100;
constexpr std::int32_t kNodeSectors = 4;  // 512-byte nodes
constexpr int kKey1Length = 10;
constexpr int kKey2Offset = 16;
constexpr std::uint32_t kRecordsPerKey2Value = 100;
constexpr std::uint32_t kDeletedPercent = 5;
constexpr std::uint32_t kFreeAreaPercent = 1;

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
      record[0] = qv::kDeletedRecordByte;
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
