// fuzz/check_fuzz.cc: qvault-check over the consistent file set of fuzz/fuzz_support.h with one
// file's bytes taken from the input.
// Input: one selector byte, then the bytes of file (selector mod 6) of the set, in the order
// CUST.DAT, CUST.IDX, CUSTNAME.IDX, NOTES.DAT, NOTES.IDX, NOTESUBJ.IDX.
// Properties: the check reads only (no write, create or remove reaches the platform, and every
// file keeps its bytes) and closes every handle it opened; its status is 0 or 1 (the parameter
// file is sound), 1 exactly when a finding was reported; the text and JSON reports agree on the
// status, the JSON report is well-formed, and a second check gives the same report. When the
// check finds nothing, the rebuild agrees: a run over the same files keeps every file, ends with
// "." and changes no byte, except the stored open mode of an index file.
#include <string>
#include <string_view>
#include <vector>

#include "files/coding.h"
#include "files/file_header.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "tools/check/checker.h"

namespace qv::fuzz {
namespace check_detail {

constexpr const char* kFiles[] = {"CUST.DAT",  "CUST.IDX",  "CUSTNAME.IDX",
                                  "NOTES.DAT", "NOTES.IDX", "NOTESUBJ.IDX"};

// A strict reader of one JSON value (RFC 8259): objects, arrays, strings with their escapes,
// numbers, true, false, null. Returns false at the first byte that cannot continue a document.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}
  bool document() {
    blanks();
    if (!value(0)) return false;
    blanks();
    return i_ == s_.size();
  }

 private:
  static constexpr int kDeepest = 64;
  bool value(int depth) {
    if (depth > kDeepest || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return members(depth);
      case '[':
        return elements(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool members(int depth) {
    ++i_;
    blanks();
    if (peek('}')) return ++i_, true;
    for (;;) {
      blanks();
      if (!string()) return false;
      blanks();
      if (!peek(':')) return false;
      ++i_;
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (peek('}')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }
  bool elements(int depth) {
    ++i_;
    blanks();
    if (peek(']')) return ++i_, true;
    for (;;) {
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (peek(']')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }
  bool string() {
    if (!peek('"')) return false;
    for (++i_; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ >= s_.size() || !hex(s_[i_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    const std::size_t start = i_;
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  void blanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

check::Outcome check_with(const FileSet& files, bool json) {
  test::FakePlatform os(files);
  std::vector<const char*> argv = {"qvault-check", "--stats"};
  if (json) argv.push_back("--json");
  argv.push_back(kParameterFile);
  check::Outcome outcome = check::check_main(os, static_cast<int>(argv.size()), argv.data());
  require(os.write_calls == 0 && os.create_calls == 0 && os.remove_calls == 0,
          "the checker never writes, creates or removes a file", outcome.out);
  require(os.files == files, "the checker leaves every file as it was", outcome.out);
  require(os.open_handles() == 0, "the checker closes every file it opened", outcome.out);
  return outcome;
}

}  // namespace check_detail

void check_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace check_detail;
  if (size == 0) return;
  FileSet files = consistent_set();
  const char* fuzzed = kFiles[data[0] % 6];
  files[fuzzed] = Bytes(data + 1, data + size);

  const check::Outcome text = check_with(files, false);
  require(text.status == check::kStatusConsistent || text.status == check::kStatusFindings,
          "with a sound parameter file the check is made", text.err);
  require(text.err.empty(), "a check that was made writes nothing to standard error", text.err);
  require(!text.out.empty() && text.out.back() == '\n', "the text report ends with a newline",
          text.out);
  const check::Outcome json = check_with(files, true);
  require(JsonReader(json.out).document(), "the JSON report is one well-formed document", json.out);
  require(json.status == text.status, "the text and JSON reports agree on the status", json.out);
  require(check_with(files, false).out == text.out, "a second check gives the same report",
          text.out);

  test::FakePlatform os(files);
  const check::Report report = check::run_check(os, kParameterFile);
  require(report.status ==
              (report.finding_count() > 0 ? check::kStatusFindings : check::kStatusConsistent),
          "the status is 1 exactly when a finding was reported", text.out);
  if (report.status != check::kStatusConsistent) return;

  test::FakePlatform rebuild(files);
  const RunResult run = run_rebuild(rebuild, kParameterFile);
  require(run.console == preamble(kParameterFile) + kept_walk(),
          "files the checker finds consistent are kept by the rebuild", run.console);
  require(same_but_index_modes(files, rebuild.files),
          "the rebuild changes nothing in files the checker finds consistent", fuzzed);
}

}  // namespace qv::fuzz
