// fuzz/param_file_fuzz.cc: the parameter file reader on any text.
// The input is the parameter file. It is read twice over:
// 1. Line by line with the readers of param/param_file.h, in the order the driver asks for the
//    lines, up to the first failure. Every failure is one of the codes its line kind documents,
//    is the code left in parameter_error, and names the file number its kind documents; a claim
//    refused with 46 names a number an earlier line claimed, one refused with 22 a number outside
//    the engine's file count. Every accepted key definition adds up to its key length, ends its
//    segment list, and belongs to its data file. The same text with every run of blanks replaced
//    by a single other blank reads exactly the same (line breaks carry no meaning). The plan
//    reader (param/parameter_plan.h) makes of the text a plan of exactly the lines the walk
//    accepted, with each index line's position, the key definitions as they stood after its
//    lines, the tables the walk left, and the walk's first failure with its code and file.
// 2. As the parameter file of a whole rebuild run over the consistent file set. The run ends
//    with a verdict, the KMIN_ERR stop or a documented fatal stop; a verdict that only the reader
//    gives is the reader's first failure; every file the run creates, changes or removes is named
//    in the text (or is the run's marker), the parameter file is left alone, and a data file is
//    never removed or turned into something else.
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/error_codes.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "param/param_file.h"
#include "param/parameter_plan.h"
#include "rebuild/rebuild_context.h"
#include "rebuild/run_marker.h"

namespace qv::fuzz {
namespace param_file_detail {

constexpr const char* kName = "P";

enum class Kind { kStart, kEngine, kData, kIndex, kMember };

// One reader call and what it left behind.
struct Step {
  Kind kind;
  Status code;
  std::int16_t file;
  bool operator==(const Step&) const = default;
};

struct Walk {
  std::vector<Step> steps;
  Bytes tables;  // the key definition tables and the claims register, byte for byte
  bool failed = false;
  Status code = 0;
  std::int16_t file = 0;
  // The lines accepted, in order ("D<number> <name>", "I<j> <key number>", "M<key number>"),
  // and the key definitions after each index line with its member lines, as read or refused.
  std::vector<std::string> accepted;
  std::vector<Bytes> job_definitions;
};

const std::set<int> kStartCodes = {START_LINE_ERR, TOO_MANY_FILES_ERR};
const std::set<int> kEngineCodes = {NO_ENGINE_MEMORY_ERR, BAD_START_VALUES_ERR};
const std::set<int> kDataCodes = {DATA_LINE_ERR, TOO_MANY_KEYS_ERR, FILE_NUMBER_RANGE_ERR,
                                  FILE_NUMBER_IN_USE_ERR};
const std::set<int> kIndexCodes = {INDEX_LINE_ERR,        TOO_MANY_SEGMENTS_ERR,
                                   FILE_NUMBER_RANGE_ERR, FILE_NUMBER_IN_USE_ERR,
                                   SEGMENT_LINE_ERR,      SEGMENT_LENGTH_ERR};
const std::set<int> kMemberCodes = {MEMBER_LINE_ERR,       MEMBER_KEY_NUMBER_ERR,
                                    FILE_NUMBER_RANGE_ERR, TOO_MANY_SEGMENTS_ERR,
                                    SEGMENT_LINE_ERR,      SEGMENT_LENGTH_ERR};
// Codes that only the parameter file reader gives: a run ending with one of them ended at the
// reader's first failure.
const std::set<int> kReaderOnlyCodes = {
    START_LINE_ERR,        TOO_MANY_FILES_ERR,    DATA_LINE_ERR,    TOO_MANY_KEYS_ERR,
    MEMBER_KEY_NUMBER_ERR, TOO_MANY_SEGMENTS_ERR, SEGMENT_LINE_ERR, INDEX_LINE_ERR,
    SEGMENT_LENGTH_ERR,    MEMBER_LINE_ERR};

bool is_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The definition of an accepted key: its segments add up to the key length (less the 4-byte
// record position with duplicates), none is negative, and a list of fewer than 3 ends with -1.
void require_definition(const ParameterTables& r, std::int16_t key, std::int16_t data_file,
                        std::int16_t key_length, std::int16_t duplicate_flag,
                        std::int16_t segment_count, std::int16_t null_key_flag,
                        std::int16_t null_key_char, const std::string& text) {
  require(key >= 0 && key < kMaxFileNumbers, "an accepted key number has a definition slot", text);
  const KeyDefinition& d = r.keys.by_number[key];
  require(d.key_data_file == data_file, "a key belongs to the data file of its line", text);
  require(d.null_key_flag == null_key_flag &&
              d.null_key_char == static_cast<std::uint8_t>(null_key_char & 0xFF),
          "a key keeps its null-key settings", text);
  const int count = segment_count < 0 ? 0 : segment_count;
  require(count <= kMaxSegments, "an accepted key has at most 3 segments", text);
  std::int32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    require(d.segments[i].segment_position >= 0 && d.segments[i].segment_length >= 0,
            "an accepted segment has no negative position or length", text);
    sum += d.segments[i].segment_length;
  }
  require(sum + (duplicate_flag == 1 ? 4 : 0) == key_length,
          "an accepted key's segments add up to its key length", text);
  if (count < kMaxSegments) {
    require(d.segments[count].segment_position == -1, "a short segment list ends with -1", text);
  }
}

// Field by field: the padding bytes of a KeyDefinition hold nothing.
void put_definitions(const KeyDefinition (&definitions)[kMaxFileNumbers], Bytes& out) {
  auto put16 = [&](std::int32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  for (const KeyDefinition& d : definitions) {
    for (const KeySegment& g : d.segments) {
      put16(g.segment_position);
      put16(g.segment_length);
      put16(g.segment_mode);
    }
    put16(d.key_data_file);
    put16(d.null_key_flag);
    put16(d.null_key_char);
  }
}

Bytes tables_of(const ParameterTables& r) {
  Bytes out;
  put_definitions(r.keys.by_number, out);
  for (std::int16_t taken : r.file_number_taken) {
    out.push_back(static_cast<std::uint8_t>(taken & 0xFF));
    out.push_back(static_cast<std::uint8_t>((taken >> 8) & 0xFF));
  }
  return out;
}

Walk read_lines(const Bytes& bytes) {
  const std::string text = as_text(bytes.data(), bytes.size());
  test::FakePlatform os(FileSet{{kName, bytes}});
  Engine e(os);
  NodePool pool{e};
  RebuildContext r;
  Walk walk;
  const int id = os.open_text(kName);
  ParameterStream s{os, id};
  std::set<int> claimed;

  auto record = [&](Kind kind, const LineFailure& line, const std::set<int>& codes) {
    const Status rc = line.code;
    walk.steps.push_back(Step{kind, rc, e.errors.parameter_error_file});
    if (rc == kOk) {
      require(line.file == 0, "an accepted line names no file", text);
      return true;
    }
    require(codes.count(rc) != 0, "a refused line gives a code its kind documents", text);
    require(e.errors.parameter_error == rc, "the refusal's code is left in parameter_error", text);
    require(e.errors.parameter_error_file == line.file,
            "the refused line's file is left in parameter_error_file", text);
    walk.failed = true;
    walk.code = rc;
    walk.file = line.file;
    return false;
  };
  // A claim of `number` refused with 22 or 46, or accepted.
  auto check_claim = [&](const LineFailure& line, std::int16_t number) {
    const Status rc = line.code;
    if (rc == FILE_NUMBER_RANGE_ERR) {
      require(number < 0 || number >= e.file_count, "22: the number is outside the file count",
              text);
      require(line.file == number, "22 names the number", text);
    } else if (rc == FILE_NUMBER_IN_USE_ERR) {
      require(claimed.count(number) != 0, "46: an earlier line claimed the number", text);
      require(line.file == number, "46 names the number", text);
    } else if (rc == kOk) {
      require(number >= 0 && number < e.file_count && claimed.count(number) == 0,
              "a number is claimed once, inside the file count", text);
      claimed.insert(number);
    }
  };

  StartLine start;
  if (const LineFailure line = read_start_line(e, r, s, start);
      !record(Kind::kStart, line, kStartCodes)) {
    require(line.file == 0, "a start-up line error names file 0", text);
  } else {
    const auto files = static_cast<std::int16_t>(r.data_file_count + start.key_file_count);
    require(files <= kMaxFileNumbers, "an accepted start-up line has at most 40 file numbers",
            text);
    const Status started = start_engine_and_pool(pool, start.buffer_count, files, start.node_sectors);
    walk.steps.push_back(Step{Kind::kEngine, started, 0});
    if (started != kOk) {
      require(kEngineCodes.count(started) != 0, "a refused start gives 10 or 11", text);
      walk.failed = true;
      walk.code = started;
    }
  }

  DataFileLine data;
  IndexLine index;
  MemberLine member;
  for (std::int16_t i = 0; !walk.failed && i < r.data_file_count; ++i) {
    const LineFailure line = read_data_file_line(e, r, s, data);
    if (!record(Kind::kData, line, kDataCodes)) {
      if (line.code == TOO_MANY_KEYS_ERR) {
        require(data.key_count > 6 && line.file == data.data_file_number,
                "107: more than 6 keys, naming the data file", text);
      }
      check_claim(line, data.data_file_number);
      break;
    }
    check_claim(line, data.data_file_number);
    walk.accepted.push_back("D" + std::to_string(data.data_file_number) + " " +
                            data.data_file_name);
    require(data.key_count <= 6, "an accepted data file line has at most 6 keys", text);
    require(std::strlen(data.data_file_name) > 0 &&
                std::strlen(data.data_file_name) < static_cast<std::size_t>(kFileNameSize),
            "an accepted data file name has 1 to 31 characters", text);
    for (std::int16_t j = 0; !walk.failed && j < data.key_count;) {
      const LineFailure iline = read_index_line(e, r, s, data, j, index);
      const Status irc = iline.code;
      if (!record(Kind::kIndex, iline, kIndexCodes)) {
        if (irc == INDEX_LINE_ERR) {
          require(iline.file == j, "111 names the key position j", text);
        } else if (irc == TOO_MANY_SEGMENTS_ERR) {
          require(index.segment_count > 3 && iline.file == index.key_number,
                  "109: more than 3 segments, naming the key", text);
        } else if (irc == SEGMENT_LINE_ERR || irc == SEGMENT_LENGTH_ERR) {
          require(iline.file == index.key_number, "110/115 name the key", text);
        }
        check_claim(iline, index.key_number);
        break;
      }
      check_claim(iline, index.key_number);
      walk.accepted.push_back("I" + std::to_string(j) + " " + std::to_string(index.key_number));
      require_definition(r, index.key_number, data.data_file_number, index.key_length,
                         index.duplicate_flag, index.segment_count, index.null_key_flag,
                         index.null_key_char, text);
      const std::int16_t n = index.key_number;
      for (std::int32_t k = 1; k <= index.member_count; ++k) {
        const std::int32_t expected = n + k;
        const LineFailure mline =
            read_member_line(e, r, s, data, static_cast<std::int16_t>(j + k), expected, member);
        if (!record(Kind::kMember, mline, kMemberCodes)) {
          require(mline.file == expected, "a member line's error names the expected key number",
                  text);
          if (mline.code == FILE_NUMBER_RANGE_ERR) {
            require(expected >= kMaxFileNumbers, "22 for a member: its key number is 40 or more",
                    text);
          }
          break;
        }
        require(member.key_number == expected && expected < kMaxFileNumbers,
                "an accepted member line has the expected key number, below 40", text);
        walk.accepted.push_back("M" + std::to_string(expected));
        require_definition(r, static_cast<std::int16_t>(expected), data.data_file_number,
                           member.key_length, member.duplicate_flag, member.segment_count,
                           member.null_key_flag, member.null_key_char, text);
      }
      Bytes definitions;
      put_definitions(r.keys.by_number, definitions);
      walk.job_definitions.push_back(std::move(definitions));
      j = static_cast<std::int16_t>(j + index.member_count + 1);
    }
  }
  walk.tables = tables_of(r);
  return walk;
}

// The text read into a plan, with the engine started between the start-up line and the rest as
// every user of the plan does; the result in the walk's terms.
Walk read_plan(const Bytes& bytes) {
  test::FakePlatform os(FileSet{{kName, bytes}});
  Engine e(os);
  NodePool pool{e};
  RebuildContext r;
  Walk got;
  ParameterStream s{os, os.open_text(kName)};
  ParameterPlan plan;
  ParameterPlanReader reader(e, r, s, plan);
  if (reader.read_start_line() == kOk) {
    const Status started = start_engine_and_pool(pool, plan.start.buffer_count, plan.file_numbers(),
                                                 plan.start.node_sectors);
    if (started != kOk) {
      got.failed = true;
      got.code = started;
    } else {
      reader.read_remaining_lines();
    }
  }
  if (plan.failed()) {
    got.failed = true;
    got.code = plan.failure.code;
    got.file = plan.failure.file;
  }
  for (const DataFileGroup& group : plan.groups) {
    if (group.line_failed) break;
    got.accepted.push_back("D" + std::to_string(group.data.data_file_number) + " " +
                           group.data.data_file_name);
    for (const IndexJob& job : group.indexes.jobs) {
      got.accepted.push_back("I" + std::to_string(job.position) + " " +
                             std::to_string(job.index.key_number));
      for (std::int16_t m = 0; m < job.member_lines; ++m) {
        got.accepted.push_back("M" + std::to_string(job.members[m].key_number));
      }
      Bytes definitions;
      put_definitions(job.definitions, definitions);
      got.job_definitions.push_back(std::move(definitions));
    }
  }
  got.tables = tables_of(r);
  return got;
}

// The text with every run of blanks replaced by one blank of another kind, in turn.
Bytes relaid(const Bytes& text) {
  static constexpr std::uint8_t kBlanks[] = {'\n', ' ', '\t', '\r'};
  Bytes out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_blank(text[i])) {
      out.push_back(text[i]);
      continue;
    }
    if (i > 0 && is_blank(text[i - 1])) continue;
    out.push_back(kBlanks[run++ % 4]);
  }
  return out;
}

// Every name the text can hold: a name field runs to the next blank, and begins at a run of
// non-blank bytes or right after the numbers that begin one ("3NEW.IDX" is the number 3 and the
// name NEW.IDX, as a formatted scan reads them).
std::set<std::string> names_in(const Bytes& text) {
  std::set<std::string> names;
  auto add = [&](const std::string& token) {
    std::size_t i = 0;
    for (;;) {
      names.insert(token.substr(i));
      std::size_t j = i;
      if (j < token.size() && (token[j] == '+' || token[j] == '-')) ++j;
      const std::size_t digits = j;
      while (j < token.size() && token[j] >= '0' && token[j] <= '9') ++j;
      if (j == digits || j >= token.size()) return;
      i = j;
    }
  };
  std::string token;
  for (std::uint8_t c : text) {
    if (is_blank(c)) {
      if (!token.empty()) add(token);
      token.clear();
    } else {
      token.push_back(static_cast<char>(c));
    }
  }
  if (!token.empty()) add(token);
  return names;
}

void run_over_set(const Bytes& text, const Walk& walk) {
  FileSet files = consistent_set();
  files[kParameterFile] = text;
  test::FakePlatform os(files);
  const RunResult run = run_rebuild(os, kParameterFile);
  const std::string evidence =
      as_text(text.data(), text.size()) + "\n--- console ---\n" + run.console;
  require(run.exited && run.exit_status == 0, "a run ends through exit with status 0", evidence);
  require(run.console.rfind(preamble(kParameterFile), 0) == 0, "a run begins with the banner",
          evidence);
  const Ending end = ending_of(run.console);
  require(end.kind != Ending::Kind::kUnknown,
          "a run ends with a verdict, the KMIN_ERR stop or a fatal stop", evidence);
  if (end.kind == Ending::Kind::kFatal) {
    require(end.code >= 206 && end.code <= 240, "a fatal number lies from 206 to 240", evidence);
  }
  if (end.kind == Ending::Kind::kVerdict && kReaderOnlyCodes.count(end.code) != 0) {
    require(walk.failed && walk.code == end.code && walk.file == end.file,
            "a reader's verdict is the reader's first failure", evidence);
  }
  if (end.kind == Ending::Kind::kVerdict && walk.failed &&
      walk.steps.back().kind <= Kind::kEngine) {
    require(end.code == walk.code && end.file == walk.file,
            "a refused start-up line or start ends the run before any file is touched", evidence);
  }

  const std::set<std::string> named = names_in(text);
  require(os.files.at(kParameterFile) == text, "the parameter file is never changed", evidence);
  for (const auto& [name, bytes] : files) {
    auto after = os.files.find(name);
    if (named.count(name) == 0) {
      require(after != os.files.end() && after->second == bytes,
              "a file the parameter file does not name is left alone", name + "\n" + evidence);
    }
    if (looks_like_data_file(bytes)) {
      require(after != os.files.end() && looks_like_data_file(after->second),
              "a data file is never removed or overwritten by another kind of file",
              name + "\n" + evidence);
    }
  }
  for (const auto& [name, bytes] : os.files) {
    require(files.count(name) != 0 || named.count(name) != 0 ||
                is_marker_name(kParameterFile, name.c_str()),
            "a run creates only files that the parameter file names, and its marker",
            name + "\n" + evidence);
  }
}

}  // namespace param_file_detail

void param_file_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace param_file_detail;
  const Bytes text(data, data + size);
  const Walk walk = read_lines(text);
  const Walk again = read_lines(relaid(text));
  require(walk.steps == again.steps && walk.tables == again.tables,
          "the same fields laid out with other blanks read exactly the same", as_text(data, size));
  const Walk plan = read_plan(text);
  require(plan.failed == walk.failed && plan.code == walk.code && plan.file == walk.file,
          "the plan records the walk's first failure with its code and file", as_text(data, size));
  require(plan.accepted == walk.accepted, "the plan holds exactly the lines the walk accepted",
          as_text(data, size));
  require(plan.job_definitions == walk.job_definitions && plan.tables == walk.tables,
          "each index line's definitions in the plan are those after its lines",
          as_text(data, size));
  run_over_set(text, walk);
}

}  // namespace qv::fuzz
