// tools/demo/demo_set.cc: the scenes of the demo set. All content is generated from fixed
// lists, so every run makes the same bytes.
#include "tools/demo/demo_set.h"

#include <cstdio>

namespace qv::demo {
namespace {

namespace ef = qv::enginefile;

constexpr std::uint16_t kNodeSize = 256;  // node sectors 2

const char* const kFirstNames[] = {"ANNA",  "BJORN", "CARLA", "DAVID", "EMMA",
                                   "FELIX", "GRETA", "HUGO",  "IDA",   "JONAS",
                                   "KARIN", "LEO",   "MAJA",  "NILS",  "OLGA"};
const char* const kLastNames[] = {"BERG",   "COSTA",  "DIAZ",   "ERIKSEN", "FISCHER",
                                  "GARCIA", "HANSEN", "IVANOV", "JENSEN",  "KOWALSKI",
                                  "LARSEN", "MEYER",  "NOVAK",  "OLSEN",   "PETERS",
                                  "QUINN",  "ROSSI",  "SILVA",  "TANAKA",  "URBAN"};
const char* const kCities[] = {"Berlin", "Oslo",   "Lisbon", "Madrid",  "Vienna", "Prague",
                               "Dublin", "Athens", "Riga",   "Tallinn", "Bergen", "Porto"};

std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string numbered(const char* prefix, int digits, int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*d", prefix, digits, n);
  return buffer;
}

ef::SegmentLine segment(std::int32_t position, std::int32_t length, std::int32_t mode) {
  return ef::SegmentLine{position, length, mode};
}

// Customer i (1 to 300): id at 0 (6 bytes), name at 8 (20), city at 28 (12), in 64 bytes.
std::string customer_name(int i) {
  // Customers 212 and 213 share a name: the name index takes no duplicates, so one is rejected.
  if (i == 213) i = 212;
  const int k = i - 1;
  return std::string(kFirstNames[k % 15]) + " " + kLastNames[k / 15];
}

Scene customers() {
  Scene s;
  s.story =
      "CUSTOMER.DAT: fixed-length, 300 slots, left open during an update (flag 0xFF), a stale "
      "count and delete chain, a half-written last record; CUSTOMER.IDX is missing and "
      "CUSTNAME.IDX is an old file with another key length.";
  ef::FixedFile f;
  f.header = ef::fixed_data_header(64, 4096);
  for (int i = 1; i <= 300; ++i) {
    if (i % 10 == 0) {
      f.records.push_back(ef::deleted_record(64, 0x00ABCDEF, 0x2E));
      continue;
    }
    const std::string text = padded(numbered("C", 5, i), 8) + padded(customer_name(i), 20) +
                             padded(kCities[(i * 7) % 12], 12);
    f.records.push_back(ef::text_record(text, 64));
  }
  // What an update left behind: the file is marked as being changed, and neither the count nor
  // the chain head agree with the records; 20 bytes of a record being appended follow the last
  // whole slot.
  f.header.set_update_flag(kUpdateFlagInProgress);
  f.active_count = 12;
  f.delete_chain = 12345;
  f.links = ef::ChainLinks::kAsGiven;
  f.trailing = ef::text_record("C00301  ZOE", 20);
  s.files.push_back({"CUSTOMER.DAT", ef::build_fixed_file(f)});
  s.files.push_back(
      {"CUSTNAME.IDX", ef::build_empty_index_file({kNodeSize, {16, 0, 0}, {}, 1024, 0})});

  ef::DataFileLine& d = s.line;
  d.number = 0;
  d.name = "CUSTOMER.DAT";
  d.record_length = 64;
  d.extension_size = 4096;
  ef::IndexLine by_id;
  by_id.key_number = 1;
  by_id.name = "CUSTOMER.IDX";
  by_id.key_length = 6;
  by_id.extension_size = 1024;
  by_id.segments = {segment(0, 6, 0)};
  ef::MemberLine by_city;  // key 2: the city upper-cased, duplicates allowed
  by_city.key_length = 16;
  by_city.duplicate_flag = 1;
  by_city.segments = {segment(28, 12, 2)};
  by_id.members = {by_city};
  ef::IndexLine by_name;
  by_name.key_number = 3;
  by_name.name = "CUSTNAME.IDX";
  by_name.key_length = 20;
  by_name.extension_size = 1024;
  by_name.segments = {segment(8, 20, 0)};
  d.indexes = {by_id, by_name};
  return s;
}

// Order i (1 to 500): order id at 0 (7 bytes), customer id at 8 (6), amount at 16, in 32 bytes.
Scene orders() {
  Scene s;
  s.story = "ORDERS.DAT: fixed-length, 500 orders, closed properly; ORDERS.IDX is missing.";
  ef::FixedFile f;
  f.header = ef::fixed_data_header(32, 4096);
  for (int i = 1; i <= 500; ++i) {
    const std::string text = padded(numbered("O", 6, i), 8) +
                             padded(numbered("C", 5, (i * 7) % 300 + 1), 8) +
                             numbered("", 8, (i * 1237) % 100000);
    f.records.push_back(ef::text_record(text, 32));
  }
  s.files.push_back({"ORDERS.DAT", ef::build_fixed_file(f)});

  ef::DataFileLine& d = s.line;
  d.number = 4;
  d.name = "ORDERS.DAT";
  d.record_length = 32;
  d.extension_size = 4096;
  ef::IndexLine by_customer;  // customer id, then order id
  by_customer.key_number = 5;
  by_customer.name = "ORDERS.IDX";
  by_customer.key_length = 13;
  by_customer.extension_size = 1024;
  by_customer.segments = {segment(8, 6, 0), segment(0, 7, 0)};
  d.indexes = {by_customer};
  return s;
}

// Note j (1 to 40): a fixed part of 8 bytes (its id) and a zero-terminated subject field.
Scene notes() {
  Scene s;
  s.story =
      "NOTES.DAT: variable-length, an older header stamp (96), neighbouring free areas, an old "
      "free-space index node and an empty record among 40 notes; NOTES.IDX is stale.";
  const char* const subjects[] = {"delivery", "invoice", "complaint", "address", "payment"};
  ef::VariableFile f;
  f.header = ef::variable_data_header(kNodeSize, 8, 1024);
  f.header.set_header_version(96);
  f.header.set_active_count(3);                // the entries of the old free-space index
  f.header.set_root_node(kNodeSize + 6 + 40);  // somewhere inside the data: no longer true
  for (int j = 1; j <= 40; ++j) {
    std::string record =
        padded(numbered("N", 5, j), 8) + subjects[j % 5] + " " + numbered("#", 3, 41 - j);
    record.push_back('\0');
    const auto area = static_cast<std::uint16_t>(j == 33 ? record.size() + 24 : 0);
    f.areas.push_back(ef::record_area(record, area));
    if (j == 5) {  // two free areas side by side: merged into one
      f.areas.push_back(ef::free_area(30));
      f.areas.push_back(ef::free_area(20));
    }
    if (j == 12) {  // an old index node and the free area after it: one free area
      f.areas.push_back(ef::node_area(kNodeSize));
      f.areas.push_back(ef::free_area(40));
    }
    if (j == 20) {  // a record of length 0 holds nothing: free space
      f.areas.push_back(ef::raw_area(kMarkActive, 18, 0));
    }
  }
  f.fill_bytes = 300;  // what the last extension left behind the last area
  s.files.push_back({"NOTES.DAT", ef::build_variable_file(f)});
  s.files.push_back(
      {"NOTES.IDX", ef::build_empty_index_file({kNodeSize, {16, 0, 1}, {}, 1024, 0})});

  ef::DataFileLine& d = s.line;
  d.number = 6;
  d.name = "NOTES.DAT";
  d.record_length = 8;
  d.extension_size = 1024;
  d.file_mode = kModeVariable;
  ef::IndexLine by_subject;  // the first 12 bytes of the subject field, duplicates allowed
  by_subject.key_number = 7;
  by_subject.name = "NOTES.IDX";
  by_subject.key_length = 16;
  by_subject.duplicate_flag = 1;
  by_subject.extension_size = 1024;
  by_subject.segments = {segment(0, 12, 4)};
  d.indexes = {by_subject};
  return s;
}

}  // namespace

std::vector<Scene> demo_scenes() { return {customers(), orders(), notes()}; }

std::vector<DemoFile> damaged_set() {
  Scene s = notes();
  ef::Bytes& data = s.files[0].bytes;
  // The mark of note 25: six bytes of no known kind, with records behind them. The rebuild
  // stops on it with 123 every time; only a salvage gets the notes out.
  const ef::AreaWalk walk = ef::variable_areas(data);
  int notes_seen = 0;
  for (const ef::AreaAt& a : walk.areas) {
    if (a.mark.mark != kMarkActive || a.mark.used_length == 0 || ++notes_seen != 25) continue;
    for (std::uint32_t i = 0; i < kRecordMarkSize; ++i) data[a.position - kRecordMarkSize + i] = 0x3F;
    break;
  }
  s.line.number = 0;
  s.line.indexes[0].key_number = 1;
  ef::ParameterFile p;
  p.start.buffer_count = 8;
  p.start.node_sectors = 2;
  p.data_files = {s.line};
  const std::string text = ef::parameter_text(p);
  std::vector<DemoFile> files = std::move(s.files);
  files.push_back({kDamagedParameterFile, ef::Bytes(text.begin(), text.end())});
  return files;
}

std::vector<DemoFile> demo_set() {
  std::vector<DemoFile> files;
  ef::ParameterFile p;
  p.start.buffer_count = 8;
  p.start.node_sectors = 2;
  for (Scene& s : demo_scenes()) {
    p.data_files.push_back(s.line);
    for (DemoFile& f : s.files) files.push_back(std::move(f));
  }
  const std::string text = ef::parameter_text(p);
  files.push_back({kParameterFile, ef::Bytes(text.begin(), text.end())});
  return files;
}

}  // namespace qv::demo
