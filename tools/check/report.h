// tools/check/report.h: what a check found, file by file, and its two renderings (plain text and
// one JSON document). The checks append findings; nothing is printed until the whole parameter
// file has been checked. Each file keeps at most kShownFindings findings in full and counts the
// rest, and counts its findings per cause (their code), so that the report stays small whatever
// the damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::check {

inline constexpr std::size_t kShownFindings = 20;
inline constexpr int kHistogramBuckets = 10;

// Exit statuses.
inline constexpr int kStatusConsistent = 0;
inline constexpr int kStatusFindings = 1;
inline constexpr int kStatusCannotCheck = 2;

// kParameter: the parameter file itself and what lies beside it (a leftover run marker); it is
// reported only when it has a finding.
enum class FileKind { kData, kIndex, kMember, kParameter };

// A number in a finding's message: plain decimal.
inline std::string num(std::int64_t v) { return std::to_string(v); }

struct Finding {
  std::string code;     // stable identifier, e.g. "delete-chain-cycle"
  std::string message;  // what is wrong, without the file name and without a final period
};

// The findings of one code in a file: their number and the first one's message.
struct Cause {
  std::string code;
  std::int64_t count = 0;
  std::string first;
};

// Shape of one B+-tree (an index member or a free-space index).
struct TreeShape {
  std::int64_t levels = 0;
  std::int64_t nodes = 0;
  std::int64_t leaves = 0;
  std::int64_t entries = 0;
  // Leaf fill in per cent of the leaf's entry room (bytes used against the leaf byte limit).
  double fill_average = 0;
  double fill_minimum = 0;
  double fill_maximum = 0;
  // Leaves per tenth of fill: bucket i counts leaves with fill in [10 i, 10 i + 10) per cent;
  // the last bucket also takes 100 per cent.
  std::int64_t histogram[kHistogramBuckets] = {};
};

struct FileReport {
  FileKind kind = FileKind::kData;
  std::string name;
  int file_number = 0;
  int member = 0;  // ordinal k of an additional member
  // What the user should do about any finding of this file (one sentence, no final period).
  std::string advice;
  std::vector<Finding> findings;  // the first kShownFindings
  std::int64_t finding_count = 0;
  // One per code, in the order of their first finding: there are a few dozen codes at most.
  std::vector<Cause> causes;
  // An index or member whose findings a run that re-creates every index repairs (as one that
  // finds a run marker does): its advice is then that plain run.
  bool rerun_repairs = false;
  // Facts about the file, in order: for the summary line and the JSON document.
  struct Fact {
    std::string key;  // JSON member name, e.g. "active_records"
    std::int64_t value;
    std::string singular, plural;  // text units, e.g. "active record", "active records"
  };
  std::vector<Fact> facts;
  std::string description;  // e.g. "fixed-length data file"
  // Set when part of the file could not be checked, with the reason (no final period).
  std::string not_checked;
  // False when nothing of the file could be checked (a member of an index file that is missing);
  // such a file without findings is reported as not checked, never as consistent.
  bool checked = true;
  bool has_tree = false;
  TreeShape tree;  // for --stats: the index tree, or the free-space index of a data file

  void add(std::string code, std::string message);
  // Adds the findings of `other` (its findings kept in full as far as there is room, its counts
  // per cause whole).
  void take(const FileReport& other);
  void fact(std::string key, std::int64_t value, std::string singular, std::string plural) {
    facts.push_back(Fact{std::move(key), value, std::move(singular), std::move(plural)});
  }
  std::string label() const;  // "NAME" or "NAME member K"
};

struct Report {
  std::string parameter_file;
  // A run marker was found: a rebuild over the parameter file was interrupted.
  bool interrupted = false;
  int status = kStatusConsistent;
  // Status 2: what stopped the check. error_code and error_file are the parameter error as the
  // rebuild reports it (0 when the stop has no code, such as a usage error).
  std::string error;
  int error_code = 0;
  int error_file = 0;
  std::vector<FileReport> files;

  std::int64_t finding_count() const;
  // Files that were checked, at least in part, or have a finding.
  std::int64_t checked_count() const;
  // 0 when no file has a finding, else 1; status 2 stays.
  void settle_status();
};

// The plain-text rendering: one line per finding, a summary line per file, then a closing line.
// A file with more than kShownFindings findings gets one line per cause with its count and one
// line of advice instead, unless `verbose`, which lists its findings one by one (the first
// kShownFindings, then the count of the rest). With `stats`, the shape of every tree follows its
// file's summary line.
std::string render_text(const Report& report, bool stats, bool verbose = false);
// The same as one JSON document (a single object, newline at the end), of the version
// kJsonSchema (tools/check/json_document.h).
std::string render_json(const Report& report, bool stats);

// Hexadecimal pairs separated by blanks: "41 42 00".
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace qv::check
