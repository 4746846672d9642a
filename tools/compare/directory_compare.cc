// tools/compare/directory_compare.cc: comparing two sets of engine files by name.
#include "tools/compare/directory_compare.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "files/file_header.h"
#include "tools/compare/engine_file_compare.h"
#include "tools/compare/file_kind.h"

namespace qv::compare {

namespace {

// Pairs the files of two sets by name and folds the outcomes into one verdict.
// compare_engine_directories lists both directories and hands the names to compare_file_sets,
// which probes the header of each name in the sets that list it, skips names that are other files
// on both sides, and compares the rest. The probe closes its own handle, so the full comparison
// starts from the paths again. The results are gathered in name order and describe turns them into
// lines and a count.
enum class Holds { kEngineFile, kOtherFile, kUnreadable };

// Whether the file begins with an engine file header; a file shorter than one does not.
Holds holds_engine_header(Platform& os, const std::string& path) {
  const int handle = os.open_read_only(path.c_str());
  if (handle < 0) return Holds::kUnreadable;
  Holds holds = Holds::kOtherFile;
  const long long size = os.file_size(handle);
  FileHeader h;
  if (size < 0) {
    holds = Holds::kUnreadable;
  } else if (size >= kFileHeaderSize) {
    // One read of a header's length; a platform that moves fewer bytes makes the file
    // unreadable here, and the comparison would say so anyway.
    if (!os.seek(handle, 0) ||
        os.read(handle, h.bytes.data(), kFileHeaderSize) != kFileHeaderSize) {
      holds = Holds::kUnreadable;
    } else if (is_engine_header(h)) {
      holds = Holds::kEngineFile;
    }
  }
  os.close(handle);
  return holds;
}

std::string path_of(const FileSet& set, const std::string& name) {
  return set.directory + "/" + name;
}

}  // namespace

SetComparison compare_file_sets(Platform& os, const FileSet& a, const FileSet& b) {
  SetComparison result;
  // The set merges both lists, so a name found in both is handled once, and the results come out
  // sorted whatever the order of the input.
  std::set<std::string> names(a.names.begin(), a.names.end());
  names.insert(b.names.begin(), b.names.end());
  for (const std::string& name : names) {
    const bool in_a = std::find(a.names.begin(), a.names.end(), name) != a.names.end();
    const bool in_b = std::find(b.names.begin(), b.names.end(), name) != b.names.end();
    // A name missing from a set counts as kOtherFile, so absence alone never brings it into the
    // comparison; in_a and in_b tell the two cases apart below.
    const Holds holds_a = in_a ? holds_engine_header(os, path_of(a, name)) : Holds::kOtherFile;
    const Holds holds_b = in_b ? holds_engine_header(os, path_of(b, name)) : Holds::kOtherFile;
    if (holds_a == Holds::kOtherFile && holds_b == Holds::kOtherFile) continue;
    NamedComparison c;
    c.name = name;
    // Tested before presence, so an unreadable file that only one set has is an error and not an
    // only-in difference. When both are unreadable, the message names the one in a.
    if (holds_a == Holds::kUnreadable || holds_b == Holds::kUnreadable) {
      c.comparison =
          comparison_error("cannot read " + path_of(holds_a == Holds::kUnreadable ? a : b, name));
    } else if (!in_a || !in_b) {
      c.only_in = in_a ? a.directory : b.directory;
      c.comparison = difference_at(0, "only in " + c.only_in);
    } else {
      c.comparison = compare_engine_files(os, path_of(a, name), path_of(b, name));
    }
    result.verdict = worse(result.verdict, c.comparison.verdict);
    result.files.push_back(std::move(c));
  }
  return result;
}

std::optional<std::vector<std::string>> regular_files_in(const std::string& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : it) {
    // The test follows symbolic links, so a link to a regular file is listed too.
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

SetComparison compare_engine_directories(Platform& os, const std::string& a, const std::string& b) {
  FileSet sets[2] = {{a, {}}, {b, {}}};
  for (FileSet& set : sets) {
    std::optional<std::vector<std::string>> names = regular_files_in(set.directory);
    if (!names) {
      SetComparison failed;
      failed.verdict = Verdict::kError;
      failed.error = "cannot list the directory " + set.directory;
      return failed;
    }
    set.names = std::move(*names);
  }
  return compare_file_sets(os, sets[0], sets[1]);
}

std::string describe(const SetComparison& s) {
  if (!s.error.empty()) return s.error + "\n";
  std::string out;
  // Indexed by the numeric value of Verdict: 0 same, 1 different, 2 error.
  int counts[3] = {0, 0, 0};
  for (const NamedComparison& c : s.files) {
    ++counts[static_cast<int>(c.comparison.verdict)];
    if (c.comparison.verdict == Verdict::kSame) continue;
    // A file in one set only is reported by its text alone, because the offset 0 stored with it
    // marks no differing byte.
    out += c.name + ": " + (c.only_in.empty() ? describe(c.comparison) : c.comparison.what) + "\n";
  }
  out += std::to_string(s.files.size()) + " engine files: " + std::to_string(counts[0]) +
         " the same, " + std::to_string(counts[1]) + " different, " + std::to_string(counts[2]) +
         " not compared\n";
  return out;
}

}  // namespace qv::compare
