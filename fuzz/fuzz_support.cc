// fuzz/fuzz_support.cc: the property check, the in-process runs, the console reader and the file
// set of the fuzz targets. Everything that is built once (the preamble, the consistent set) is
// built on first use and checked then, so that a broken fixture shows at the first input.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/coding.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "rebuild/entry_point.h"
#include "tools/fixtures/spine_set.h"
#include "tools/fixtures/parameter_lines.h"
#include "tools/check/checker.h"
#include "tools/enginefile/engine_files.h"

namespace qv::fuzz {
namespace support_detail {

namespace ef = qv::enginefile;

[[noreturn]] void abort_on_failure(const std::string& what) {
  std::fprintf(stderr, "\nfuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// One handler serves the whole process and is never null, because set_failure_handler swaps a null
// for abort_on_failure; fail can therefore call it without a test.
FailureHandler failure_handler = abort_on_failure;

bool ends_with(const std::string& text, std::string_view tail) {
  // The length test comes first because text.size() - tail.size() would wrap around for a text
  // shorter than the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A decimal integer (optionally negative) that fills `text` exactly.
bool parse_int(std::string_view text, int& value) {
  // At most 7 characters, so the largest value is 9999999 and the sum below cannot overflow an
  // int.
  if (text.empty() || text.size() > 7) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  // A lone "-" has no digits and is refused.
  if (i == text.size()) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  // The result is stored only once the whole text has parsed; on failure the caller's value stays
  // as it was.
  value = negative ? -v : v;
  return true;
}

// The search resumes one character after each hit, so overlapping occurrences count as well.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// CUST.DAT and its indexes are the spine set's; NOTES.DAT has a second index file with members.
ef::ParameterFile set_parameters_of_the_set() {
  // The second field; a record without one has a blank, null key.
  ef::MemberLine by_tag = test::member_line(4, {{1, 4, 4}});
  by_tag.null_key_flag = 1;
  by_tag.null_key_char = 32;
  ef::DataFileLine notes = test::data_file_line(
      4, "NOTES.DAT", 10,
      {test::index_line(5, "NOTES.IDX", 6, {{0, 6, 0}}),
       // The first field, upper-cased, with duplicates.
       test::index_line(6, "NOTESUBJ.IDX", 16, {{0, 12, 5}}, 1,
                        {by_tag,
                         // A signed 16-bit number of the fixed part, with duplicates.
                         test::member_line(6, {{6, 2, 8}}, 1)})});
  // set_layout reads this bit back to tell the variable-length file from the fixed one.
  notes.file_mode = kModeVariable;
  return test::parameter_file(6, 2, {test::spine::cust_line(), notes});
}

// A note: a code of 6 bytes, a signed 16-bit rank, two blanks, then zero-terminated fields.
Bytes note(std::string_view code, std::int16_t rank, std::string_view fields) {
  Bytes b(code.begin(), code.end());
  // Padding with blanks to 10 bytes makes room for the rank at bytes 6 and 7, which overwrites two
  // of them; bytes 8 and 9 stay blank.
  b.resize(10, ' ');
  store_i16_le(b.data() + 6, rank);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

}  // namespace support_detail

using namespace support_detail;

void set_failure_handler(FailureHandler handler) {
  failure_handler = handler != nullptr ? handler : abort_on_failure;
}

// Installed through set_failure_handler, this makes a broken property leave fail as an exception
// that the caller can catch, so the abort in fail is not reached.
void throw_property_failure(const std::string& what) { throw PropertyFailure{what}; }

void fail(const std::string& what, const std::string& detail) {
  std::string message = what;
  if (!detail.empty()) message += "\n--- evidence ---\n" + detail;
  failure_handler(message);
  std::abort();  // a handler that returns is treated like the default one
}

// The platform belongs to the caller, who can look at its files and call counts after the run. An
// exit and a simulated crash arrive as exceptions and become flags in the result; if rebuild_main
// simply returns, neither flag is set. Other exceptions pass through.
RunResult run_rebuild(test::FakePlatform& os, const char* parameter_file) {
  RunResult result;
  // argv needs writable characters, so both arguments are copied into strings that outlive the
  // call.
  std::string program = "qvault-rebuild";
  std::string argument = parameter_file;
  char* argv[] = {program.data(), argument.data(), nullptr};
  try {
    (void)rebuild_main(os, 2, argv);
  } catch (const test::ProgramExit& x) {
    result.exited = true;
    result.exit_status = x.status;
  } catch (const test::Crash&) {
    result.crashed = true;
  }
  // Taken on every path, so a crashed run still shows what it had printed so far.
  result.console = os.console;
  return result;
}

// Sorts a run's console text by how it ends. The endings exclude each other: the key length and
// fatal forms count only when no "End Of Rebuild" was printed, and a verdict needs exactly one.
// Text that fits none returns with kind at its default, so callers must test kind before they use
// code or file.
Ending ending_of(const std::string& console) {
  Ending e;
  constexpr std::string_view kEnd = "\n\nEnd Of Rebuild";
  const std::size_t ends = count_of(console, kEnd);
  if (ends_with(console, "\n\nKey length too long for node size. (KMIN_ERR)") && ends == 0) {
    e.kind = Ending::Kind::kKeyLength;
    return e;
  }
  constexpr std::string_view kFatal = "\nq-vault fatal error #";
  const std::size_t fatal = console.rfind(kFatal);
  if (fatal != std::string::npos && ends == 0 && ends_with(console, ".")) {
    // The marker ends in "#" and the console in ".", so the final dot lies at or after this
    // position and the length computed below cannot wrap. For "#12." the text parsed is "12".
    const std::size_t from = fatal + kFatal.size();
    if (parse_int(std::string_view(console).substr(from, console.size() - 1 - from), e.code)) {
      e.kind = Ending::Kind::kFatal;
    }
    return e;
  }
  if (ends != 1) return e;
  const std::size_t at = console.rfind(kEnd) + kEnd.size();
  const std::string_view rest = std::string_view(console).substr(at);
  // The plain "." form carries no number, so code keeps its default; consistent_set expects 0
  // there.
  if (rest == ".\n") {
    e.kind = Ending::Kind::kVerdict;
    return e;
  }
  constexpr std::string_view kCode = " - Error Code ";
  constexpr std::string_view kFile = "  File ";
  // The prefix does not end in a newline, so a rest that passes this test is longer than the
  // prefix and the lengths below cannot wrap. For " - Error Code 102  File 0\n", numbers becomes
  // "102  File 0", which splits into code 102 and file 0.
  if (rest.substr(0, kCode.size()) != kCode || rest.empty() || rest.back() != '\n') return e;
  const std::string_view numbers = rest.substr(kCode.size(), rest.size() - kCode.size() - 1);
  const std::size_t split = numbers.find(kFile);
  if (split == std::string_view::npos) return e;
  // A printed code of 0 is not accepted as a verdict, since success has its own "." form. If the
  // second number fails to parse, code may already be set while kind is not.
  if (parse_int(numbers.substr(0, split), e.code) &&
      parse_int(numbers.substr(split + kFile.size()), e.file) && e.code != 0) {
    e.kind = Ending::Kind::kVerdict;
  }
  return e;
}

// Learns the text printed before the walk by running the rebuild on a platform without files and
// cutting off the known verdict. There is one entry per parameter file name, as the name may
// appear in the text. References returned earlier stay valid, because a std::map does not move its
// elements when it grows.
const std::string& preamble(const char* parameter_file) {
  static std::map<std::string, std::string> learnt;
  auto it = learnt.find(parameter_file);
  if (it != learnt.end()) return it->second;
  test::FakePlatform os;
  const RunResult run = run_rebuild(os, parameter_file);
  const std::string verdict = "\n\nEnd Of Rebuild - Error Code 102  File 0\n";
  require(run.exited && ends_with(run.console, verdict),
          "a run over a missing parameter file ends with error 102", run.console);
  return learnt[parameter_file] = run.console.substr(0, run.console.size() - verdict.size());
}

// Derived from the same description as the parameter text, so names, order and member counts agree
// with what the rebuild reads.
const std::vector<DataName>& set_layout() {
  static const std::vector<DataName> layout = [] {
    std::vector<DataName> out;
    for (const ef::DataFileLine& d : set_parameters_of_the_set().data_files) {
      DataName data{d.name,
                    (d.file_mode & kModeVariable) != 0,
                    static_cast<std::uint16_t>(d.record_length),
                    {}};
      for (const ef::IndexLine& i : d.indexes) {
        data.indexes.push_back({i.name, static_cast<std::int16_t>(i.members.size())});
      }
      out.push_back(data);
    }
    return out;
  }();
  return layout;
}

int set_file_count() {
  int count = 0;
  for (const DataName& d : set_layout()) {
    ++count;
    // Members count as files of their own although they share the index file: NOTES.DAT gives 1 +
    // (1 + 0) + (1 + 2) = 5.
    for (const IndexName& i : d.indexes) count += 1 + i.members;
  }
  return count;
}

enginefile::ParameterFile set_parameter_file() { return set_parameters_of_the_set(); }

const std::string& set_parameter_text() {
  static const std::string text = ef::parameter_text(set_parameters_of_the_set());
  return text;
}

// Returns the data files alone, without indexes or parameter file; consistent_set adds the
// parameter file and lets the rebuild create the indexes.
FileSet fixture_data_files() {
  FileSet files;
  ef::FixedFile cust;
  cust.header = ef::fixed_data_header(64, 1024);
  cust.records = {ef::text_record("0001  01  BERLIN  MEYER", 64),
                  ef::text_record("0002  07  OSLO    HANSEN", 64),
                  ef::deleted_record(64),
                  ef::text_record("0003  02  LISBON  COSTA", 64),
                  ef::text_record("0004  01  oslo    BERG", 64),
                  ef::deleted_record(64)};
  // Left open during an update: the first run rescans it and loads every index.
  cust.header.set_update_flag(kUpdateFlagInProgress);
  files["CUST.DAT"] = ef::build_fixed_file(cust);

  ef::VariableFile notes;
  notes.header = ef::variable_data_header(256, 10, 1024);
  notes.header.set_update_flag(kUpdateFlagInProgress);
  using std::string_view;
  // The lengths are spelled out because the fields contain zero bytes, at which a plain literal
  // would be cut: "first note\0alpha\0" is 10 + 1 + 5 + 1 = 17 bytes. A changed text needs its
  // length changed too. The second note has one field only, which gives the tag member its null
  // key.
  notes.areas = {
      ef::record_area(note("A00001", 5, string_view("first note\0alpha\0", 17))),
      ef::record_area(note("B00002", -3, string_view("second note\0", 12))),
      ef::record_area(note("C00003", 0, string_view("third\0beta\0", 11)), 40),
      ef::free_area(30),
      // Its second field repeats the first note's: member 7 takes no duplicates.
      ef::record_area(note("D00004", -300, string_view("First Note\0alpha\0", 17))),
  };
  files["NOTES.DAT"] = ef::build_variable_file(notes);
  return files;
}

std::string kept_walk() {
  std::string text;
  for (const DataName& d : set_layout()) {
    text += test::kept_data_file(d.name);
    for (const IndexName& i : d.indexes) text += test::kept_index_file(i.name);
  }
  return text + "\n\nEnd Of Rebuild.\n";
}

// Each run starts from the files the previous one left. The first builds the indexes, the second
// must report every file as kept, and the third must also change no byte. If a check throws
// through the installed handler, the static stays uninitialised and the next call builds it again.
const FileSet& consistent_set() {
  static const FileSet set = [] {
    FileSet files = fixture_data_files();
    files[kParameterFile] = Bytes(set_parameter_text().begin(), set_parameter_text().end());
    for (int run = 1; run <= 3; ++run) {
      test::FakePlatform os(files);
      const RunResult got = run_rebuild(os, kParameterFile);
      const Ending end = ending_of(got.console);
      require(got.exited && end.kind == Ending::Kind::kVerdict && end.code == 0,
              "the fixture's first runs end with \".\"", got.console);
      if (run >= 2) {
        require(got.console == preamble(kParameterFile) + kept_walk(),
                "a run over the rebuilt fixture keeps every file", got.console);
      }
      // Must come before the assignment below, which replaces the run's input with its output.
      if (run == 3) require(os.files == files, "a third run leaves every byte as it was");
      files = os.files;
    }
    test::FakePlatform os(files);
    const check::Report report = check::run_check(os, kParameterFile);
    require(report.status == check::kStatusConsistent,
            "the checker finds the rebuilt fixture consistent", check::render_text(report, false));
    return files;
  }();
  return set;
}

// Cuts from the heading of the named data file up to the next such heading. The last file's
// section runs to the end of the console, so it includes the closing verdict. A name that was not
// examined gives an empty string.
std::string data_file_section(const std::string& console, const std::string& name) {
  const std::string start = "\n\nExamining data file " + name + ".";
  const std::size_t from = console.find(start);
  if (from == std::string::npos) return "";
  const std::size_t to = console.find("\n\nExamining data file ", from + start.size());
  return console.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::map<std::uint32_t, Bytes> fixed_active_records(const Bytes& file,
                                                    std::uint16_t record_length) {
  std::map<std::uint32_t, Bytes> records;
  if (record_length == 0) return records;
  const std::uint32_t r = record_length;
  // Records start at the first multiple of the record length at or above 128: length 64 gives 191
  // / 64 * 64 = 128, length 100 gives 227 / 100 * 100 = 200. An incomplete record at the end is
  // left out.
  for (std::uint64_t p = (r + 127u) / r * r; p + r <= file.size(); p += r) {
    // A first byte of 0xFF marks a deleted record.
    if (file[p] == 0xFF) continue;
    records[static_cast<std::uint32_t>(p)] =
        Bytes(file.begin() + static_cast<std::ptrdiff_t>(p),
              file.begin() + static_cast<std::ptrdiff_t>(p + r));
  }
  return records;
}

std::map<std::uint32_t, Bytes> variable_active_records(const Bytes& file) {
  std::map<std::uint32_t, Bytes> records;
  if (file.size() < static_cast<std::size_t>(kFileHeaderSize)) return records;
  const std::uint64_t node_size = load_u16_le(file.data() + 2);
  // p is the position of an area's data, just behind its mark, and the first mark sits at
  // node_size. The bound keeps the whole mark inside the file.
  for (std::uint64_t p = node_size + kRecordMarkSize; p <= file.size();) {
    const RecordMark m = decode_record_mark(file.data() + p - kRecordMarkSize);
    // An unknown mark gives no usable area length to step by, so the walk ends and keeps what it
    // has found.
    if (m.mark != kMarkActive && m.mark != kMarkNode && m.mark != kMarkFree) break;
    if (m.mark == kMarkActive && m.used_length > 0 && m.used_length <= m.area_length &&
        p + m.used_length <= file.size()) {
      // The key is the position of the data, but the stored bytes begin with the mark, so a
      // comparison notices a changed mark too.
      records[static_cast<std::uint32_t>(p)] =
          Bytes(file.begin() + static_cast<std::ptrdiff_t>(p - kRecordMarkSize),
                file.begin() + static_cast<std::ptrdiff_t>(p + m.used_length));
    }
    // Steps over the whole area, not just its used part: 21 bytes used in an area of 40 put the
    // next mark at p + 40.
    p += m.area_length + kRecordMarkSize;
  }
  return records;
}

bool looks_like_data_file(const Bytes& file) {
  if (file.size() < static_cast<std::size_t>(kFileHeaderSize)) return false;
  const std::int16_t version = load_i16_le(file.data());
  const std::int16_t type = load_i16_le(file.data() + 10);
  return (type == kFileTypeFixed || type == kFileTypeVariable) && version >= 1 &&
         version <= kHeaderVersionCurrent;
}

bool same_but_index_modes(const FileSet& a, const FileSet& b) {
  constexpr std::size_t kFileModeOffset = 8;
  // With equal counts, finding every name of a in b is enough to show that both sets have the same
  // names.
  if (a.size() != b.size()) return false;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second.size() != bytes.size()) return false;
    Bytes x = bytes;
    if (x.size() >= static_cast<std::size_t>(kFileHeaderSize) &&
        load_i16_le(x.data() + 10) == kFileTypeIndex) {
      // Copying b's two mode bytes into the scratch copy hides that one difference; the comparison
      // below still covers all other bytes. The sizes were found equal above, so the offsets exist
      // in both.
      x[kFileModeOffset] = it->second[kFileModeOffset];
      x[kFileModeOffset + 1] = it->second[kFileModeOffset + 1];
    }
    if (x != it->second) return false;
  }
  return true;
}

// Members add no name here, since they live inside their index file.
std::set<std::string> set_names() {
  std::set<std::string> names{kParameterFile};
  for (const DataName& d : set_layout()) {
    names.insert(d.name);
    for (const IndexName& i : d.indexes) names.insert(i.name);
  }
  return names;
}

std::string as_text(const std::uint8_t* data, std::size_t size) {
  // The explicit size keeps zero bytes in the text.
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace qv::fuzz
