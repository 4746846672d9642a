// tools/compare/directory_compare.h: two sets of engine files compared by name, such as the
// directories that two runs over copies of one file set leave. Every name that is an engine
// file (tools/compare/file_kind.h: is_engine_header) in either set is compared; an engine file
// in one set only is a difference; other files (the parameter file, a run marker) are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/compare/comparison.h"

namespace qv::compare {

// The files of one set: `directory` + "/" + each name.
struct FileSet {
  std::string directory;
  std::vector<std::string> names;
};

struct NamedComparison {
  std::string name;
  Comparison comparison;
  // The directory of the one set that holds the file, when the other does not (the comparison
  // is then kDifferent at offset 0); empty when both do.
  std::string only_in;
};

struct SetComparison {
  Verdict verdict = Verdict::kSame;
  std::vector<NamedComparison> files;  // every engine file, in name order
  std::string error;                   // a set that could not be listed
};

// Compares the two sets, reading through `os` (for reading only).
SetComparison compare_file_sets(Platform& os, const FileSet& a, const FileSet& b);

// The names of the regular files in `directory` (not its subdirectories), sorted; none when it
// cannot be listed. The directory is listed through the file system itself: the Platform opens
// files by name and lists none.
std::optional<std::vector<std::string>> regular_files_in(const std::string& directory);

// compare_file_sets over the regular files of two directories.
SetComparison compare_engine_directories(Platform& os, const std::string& a, const std::string& b);

// One line per file that is not the same ("CUST.IDX: differ at offset ...", "NOTES.IDX: only
// in DIR", "NOTES.DAT: cannot read ..."), then "N engine files: S the same, D different, E not
// compared", each line ending in a newline; or the error of a set that could not be listed.
std::string describe(const SetComparison& s);

}  // namespace qv::compare
