// fuzz/fuzz_support.h: what the fuzz targets share: the property check that turns a broken
// property into a crash libFuzzer can save (or a failure the replay test reports), the in-process
// run of the rebuild and of the checker against a FakePlatform, the reading of a run's console
// text, the small file set the targets start from, and byte-level views of data files.
// Test code only: nothing here is part of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/fixtures/fake_platform.h"
#include "tools/enginefile/engine_files.h"

namespace qv::fuzz {

using Bytes = std::vector<std::uint8_t>;
using FileSet = std::map<std::string, Bytes>;

// ---------------------------------------------------------------------------------------------
// Properties.

// What a broken property reports. The default handler prints the message to standard error and
// aborts, which libFuzzer records as a crash with the input that caused it; the replay test
// installs a handler that throws PropertyFailure instead, so that one corpus entry's failure is
// reported with its file name and the next entry still runs.
struct PropertyFailure {
  std::string what;
};
using FailureHandler = void (*)(const std::string& what);
void set_failure_handler(FailureHandler handler);
void throw_property_failure(const std::string& what);

// Reports a broken property; `what` says which, `detail` shows the evidence (a console text).
[[noreturn]] void fail(const std::string& what, const std::string& detail = "");
inline void require(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

// ---------------------------------------------------------------------------------------------
// Running the programs in process.

struct RunResult {
  bool exited = false;  // ended through Platform::exit
  int exit_status = -1;
  bool crashed = false;  // a crash point of the platform was reached (never armed here)
  std::string console;
};

// Runs the rebuild (rebuild_main) with the parameter file name as its one argument.
RunResult run_rebuild(test::FakePlatform& os, const char* parameter_file);

// How a run's console text ends.
struct Ending {
  enum class Kind {
    kVerdict,    // "\n\nEnd Of Rebuild" then "." or " - Error Code C  File F"
    kFatal,      // "\nq-vault fatal error #N."
    kKeyLength,  // "\n\nKey length too long for node size. (KMIN_ERR)"
    kUnknown,    // anything else: a broken property wherever it is met
  };
  Kind kind = Kind::kUnknown;
  int code = 0;  // rebuild_error (0 for "."), or the fatal number
  int file = 0;  // rebuild_error_file
};
Ending ending_of(const std::string& console);

// The text every run with that parameter file name begins with: banner, notice, the name line
// and the wait line. Learnt once from a run over a missing parameter file, so that no text of
// the program is copied here.
const std::string& preamble(const char* parameter_file);

// ---------------------------------------------------------------------------------------------
// The file set.

// Parameter file name of the set.
inline constexpr const char* kParameterFile = "TABLEDEF.DAT";

// Two data files, each with two index files, with three additional members between them:
//   CUST.DAT  (2, fixed-length, records of 64): CUST.IDX (0, member 1), CUSTNAME.IDX (3)
//   NOTES.DAT (4, variable-length, fixed part 10): NOTES.IDX (5), NOTESUBJ.IDX (6, members 7, 8)
// NOTESUBJ.IDX's keys come from the variable part (field modes), with duplicates, a null key
// and a signed fixed-part segment. Nine file numbers; nodes of 256 bytes.
struct IndexName {
  std::string name;
  std::int16_t members = 0;
};
struct DataName {
  std::string name;
  bool variable = false;
  std::uint16_t record_length = 0;
  std::vector<IndexName> indexes;
};
const std::vector<DataName>& set_layout();
int set_file_count();

// The parameter file of the set, and its text (one line per line kind).
enginefile::ParameterFile set_parameter_file();
const std::string& set_parameter_text();
// The data files as the test fixtures make them (sound, closed), without any index file.
FileSet fixture_data_files();
// Every file of the set after two rebuild runs over fixture_data_files(): consistent, every index
// loaded, and stable (a further run keeps every file byte for byte). Built once, and checked then:
// the first run ends with ".", the second keeps everything, the checker finds nothing.
const FileSet& consistent_set();

// The console text of a run that keeps every file of the set.
std::string kept_walk();

// The section of `console` that belongs to data file `name`: from its "Examining data file" line
// to the next one (or the end).
std::string data_file_section(const std::string& console, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Views of data file bytes (reading only inside the bytes given).

// The active records of a fixed-length data file with records of `record_length` bytes: position
// to bytes, for every whole slot whose first byte is not 0xFF.
std::map<std::uint32_t, Bytes> fixed_active_records(const Bytes& file, std::uint16_t record_length);
// The active records of a variable-length data file, walking the marks from node_size + 6 while
// they are of a known kind and lie in the file: data position to the record's mark and bytes.
// Only records that lie wholly inside their own area and inside the file are listed: those are
// the records no rebuild may move or change.
std::map<std::uint32_t, Bytes> variable_active_records(const Bytes& file);

// Whether the bytes begin with a data file header: file_type 0 or 2 under a stamp of 1 to 97.
bool looks_like_data_file(const Bytes& file);

// Whether two file sets hold the same files with the same bytes, apart from the stored open mode
// (bytes 8-9) of index host headers, which an open with another mode rewrites.
bool same_but_index_modes(const FileSet& a, const FileSet& b);

// Every file name of the set: the parameter file, the data files and the index files.
std::set<std::string> set_names();

// Copies a buffer into a string of bytes (for messages).
std::string as_text(const std::uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
