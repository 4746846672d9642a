// tools/check/report.cc: the text and JSON renderings of a check report.
// The text is meant for people and for the test suite's exact comparisons: every line is built
// from the report alone, so the same files always give the same bytes.
#include "tools/check/report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/check/json_document.h"

namespace qv::check {

namespace {

// Members in the order they are set, so that the document reads like the text report.
using Json = nlohmann::ordered_json;

std::string count_of(std::int64_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string percent(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// A count with a comma between each group of three digits: 4,749,926.
// REQUIRES: n >= 0 (a count).
std::string grouped(std::int64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

// What the findings of a code have in common, for the codes that come in numbers (one per entry,
// record or node); singular and plural.
struct CauseWords {
  const char* code;
  const char* one;
  const char* many;
};
constexpr CauseWords kCauseWords[] = {
    {"entry-record", "entry whose record is not active", "entries whose records are not active"},
    {"entry-key", "entry whose record has another key", "entries whose records have other keys"},
    {"entry-null-key", "entry whose record has a null key", "entries whose records have null keys"},
    {"record-missing", "active record without its entry in the index",
     "active records without their entries in the index"},
};

// "4,749,926 entries whose records are not active", and, where `interrupted_index` (an index
// beside a run marker), what left such entries: ": the run that built this index was
// interrupted". A code of no common words gives its count and its first finding ("3 findings
// tree-key-order, the first: ..."), a single finding itself.
std::string cause_text(const Cause& cause, bool interrupted_index) {
  for (const CauseWords& w : kCauseWords) {
    if (cause.code != w.code) continue;
    return grouped(cause.count) + " " + (cause.count == 1 ? w.one : w.many) +
           (interrupted_index ? ": the run that built this index was interrupted" : "");
  }
  if (cause.count == 1) return cause.first;
  const bool further_tree = cause.code.size() >= 5 && cause.code.ends_with("-tree");
  if (further_tree) {
    return grouped(cause.count) +
           (cause.count == 1 ? " further tree fault" : " further tree faults");
  }
  return grouped(cause.count) + " findings " + cause.code + ", the first: " + cause.first;
}

// The findings of `f` one by one, each with the advice, then the count of those not kept.
void append_findings_text(std::string& out, const std::string& label, const FileReport& f) {
  for (const Finding& finding : f.findings) {
    out += label + ": " + finding.message + ". " + f.advice + ".\n";
  }
  if (f.finding_count > static_cast<std::int64_t>(f.findings.size())) {
    out += label + ": " +
           count_of(f.finding_count - static_cast<std::int64_t>(f.findings.size()),
                    "further finding", "further findings") +
           " not shown.\n";
  }
}

std::string facts_text(const FileReport& f) {
  std::string s = f.description;
  for (const FileReport::Fact& fact : f.facts) {
    if (!s.empty()) s += ", ";
    s += std::to_string(fact.value) + " " + (fact.value == 1 ? fact.singular : fact.plural);
  }
  return s;
}

std::string bucket_label(int i) {
  std::string label =
      std::to_string(10 * i) + "-" +
      (i == kHistogramBuckets - 1 ? std::string("100") : std::to_string(10 * i + 9)) + "%";
  return std::string(label.size() < 8 ? 8 - label.size() : 0, ' ') + label;
}

void append_stats_text(std::string& out, const TreeShape& t) {
  out += "  tree: " + count_of(t.levels, "level", "levels") + ", " +
         count_of(t.nodes, "node", "nodes") + " (" + count_of(t.leaves, "leaf", "leaves") + "), " +
         count_of(t.entries, "entry", "entries") + "\n";
  if (t.leaves == 0) return;
  out += "  leaf fill: average " + percent(t.fill_average) + "%, minimum " +
         percent(t.fill_minimum) + "%, maximum " + percent(t.fill_maximum) + "%\n";
  std::int64_t most = 0;
  for (std::int64_t n : t.histogram) most = n > most ? n : most;
  constexpr std::int64_t kBarWidth = 40;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    const std::int64_t n = t.histogram[i];
    // A bucket with any leaf shows at least one mark.
    std::int64_t bar = most == 0 ? 0 : (n * kBarWidth + most - 1) / most;
    out += "  " + bucket_label(i) + " " + std::string(static_cast<std::size_t>(bar), '#') +
           (bar > 0 ? " " : "") + std::to_string(n) + "\n";
  }
}

const char* kind_name(FileKind k) {
  switch (k) {
    case FileKind::kData:
      return "data";
    case FileKind::kIndex:
      return "index";
    case FileKind::kMember:
      return "member";
    case FileKind::kParameter:
      return "parameter";
  }
  return "data";
}

// A figure of one decimal, as the text shows it.
double one_decimal(double v) { return std::stod(percent(v)); }

Json stats_json(const TreeShape& t) {
  Json histogram = Json::array();
  for (const std::int64_t n : t.histogram) histogram.push_back(n);
  return Json{{"levels", t.levels},
              {"nodes", t.nodes},
              {"leaves", t.leaves},
              {"entries", t.entries},
              {"leaf_fill",
               {{"average", one_decimal(t.fill_average)},
                {"minimum", one_decimal(t.fill_minimum)},
                {"maximum", one_decimal(t.fill_maximum)},
                {"histogram", std::move(histogram)}}}};
}

}  // namespace

void FileReport::add(std::string code, std::string message) {
  ++finding_count;
  auto cause =
      std::find_if(causes.begin(), causes.end(), [&](const Cause& c) { return c.code == code; });
  if (cause == causes.end()) {
    causes.push_back(Cause{code, 0, message});
    cause = causes.end() - 1;
  }
  ++cause->count;
  if (findings.size() < kShownFindings) {
    findings.push_back(Finding{std::move(code), std::move(message)});
  }
}

void FileReport::take(const FileReport& other) {
  for (const Finding& f : other.findings) {
    if (findings.size() < kShownFindings) findings.push_back(f);
  }
  finding_count += other.finding_count;
  for (const Cause& c : other.causes) {
    auto cause = std::find_if(causes.begin(), causes.end(),
                              [&](const Cause& mine) { return mine.code == c.code; });
    if (cause == causes.end()) {
      causes.push_back(c);
    } else {
      cause->count += c.count;
    }
  }
}

std::string FileReport::label() const {
  return kind == FileKind::kMember ? name + " member " + std::to_string(member) : name;
}

std::int64_t Report::finding_count() const {
  std::int64_t n = 0;
  for (const FileReport& f : files) n += f.finding_count;
  return n;
}

std::int64_t Report::checked_count() const {
  std::int64_t n = 0;
  for (const FileReport& f : files) n += f.checked || f.finding_count > 0 ? 1 : 0;
  return n;
}

void Report::settle_status() {
  if (status == kStatusCannotCheck) return;
  status = finding_count() > 0 ? kStatusFindings : kStatusConsistent;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
  std::string s;
  char pair[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    if (i > 0) s += ' ';
    s += pair;
  }
  return s;
}

std::string render_text(const Report& report, bool stats, bool verbose) {
  std::string out;
  for (const FileReport& f : report.files) {
    const std::string label = f.label();
    if (!verbose && f.finding_count > static_cast<std::int64_t>(kShownFindings)) {
      const bool index = f.kind == FileKind::kIndex || f.kind == FileKind::kMember;
      for (const Cause& cause : f.causes) {
        out += label + ": " + cause_text(cause, report.interrupted && index) + ".\n";
      }
      out += label + ": " + f.advice + ".\n";
    } else {
      append_findings_text(out, label, f);
    }
    out += label + ": ";
    out += f.finding_count > 0 ? count_of(f.finding_count, "finding", "findings")
           : f.checked         ? std::string("consistent")
                               : std::string("not checked");
    const std::string facts = facts_text(f);
    if (!facts.empty()) out += " (" + facts + ")";
    if (!f.not_checked.empty()) out += "; " + f.not_checked;
    out += ".\n";
    if (stats && f.has_tree) append_stats_text(out, f.tree);
  }
  const std::int64_t findings = report.finding_count();
  const auto total = static_cast<std::int64_t>(report.files.size());
  const std::int64_t checked = report.checked_count();
  out += "qvault-check: " +
         (checked == total ? count_of(total, "file", "files")
                           : std::to_string(checked) + " of " + count_of(total, "file", "files")) +
         " checked, " +
         (findings == 0 ? std::string("consistent") : count_of(findings, "finding", "findings")) +
         ".\n";
  return out;
}

std::string render_json(const Report& report, bool stats) {
  Json doc = Json::object();
  doc["schema"] = kJsonSchema;
  put_name(doc, "parameter_file", report.parameter_file);
  doc["status"] = report.status;
  if (report.status == kStatusCannotCheck) {
    doc["error"] = {
        {"message", report.error}, {"code", report.error_code}, {"file", report.error_file}};
  }
  doc["finding_count"] = report.finding_count();
  Json files = Json::array();
  for (const FileReport& f : report.files) {
    Json file = Json::object();
    put_name(file, "file", f.name);
    file["kind"] = kind_name(f.kind);
    file["file_number"] = f.file_number;
    if (f.kind == FileKind::kMember) file["member"] = f.member;
    file["description"] = f.description;
    file["checked"] = f.checked || f.finding_count > 0;
    file["consistent"] = f.finding_count == 0 && f.checked;
    file["finding_count"] = f.finding_count;
    Json causes = Json::array();
    for (const Cause& cause : f.causes) {
      causes.push_back({{"code", cause.code}, {"count", cause.count}});
    }
    file["causes"] = std::move(causes);
    Json findings = Json::array();
    for (const Finding& finding : f.findings) {
      findings.push_back(
          {{"code", finding.code}, {"message", finding.message}, {"advice", f.advice}});
    }
    file["findings"] = std::move(findings);
    Json facts = Json::object();
    for (const FileReport::Fact& fact : f.facts) facts[fact.key] = fact.value;
    file["facts"] = std::move(facts);
    if (!f.not_checked.empty()) file["not_checked"] = f.not_checked;
    if (stats && f.has_tree) file["stats"] = stats_json(f.tree);
    files.push_back(std::move(file));
  }
  doc["files"] = std::move(files);
  // Messages quote parameter file fields, which may hold any bytes: those that are not UTF-8
  // become U+FFFD there (names keep theirs in the _hex members).
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qv::check
