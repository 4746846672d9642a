// tools/salvage/salvage.h: qvault-salvage, the copy of every readable record of the data files
// a parameter file describes into new data files in an output directory, for files that the
// rebuild refuses to repair (damaged marks, read errors). salvage_main is the whole program short
// of the process: it parses the arguments, reads the parameter file with the rebuild's own reader,
// salvages each data file and returns the exit status with the text for standard output and
// standard error. The input is read through a Platform and never written; everything written
// goes through an OutputDirectory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/salvage/output.h"
#include "tools/salvage/salvage_file.h"

namespace qv::salvage {

// Exit statuses.
inline constexpr int kStatusComplete = 0;     // nothing was left out
inline constexpr int kStatusLeftOut = 1;      // something was left out (the report says what)
inline constexpr int kStatusCannotRun = 2;    // usage, parameter file, output directory, a write

struct Options {
  std::string parameter_file;
  std::string output_directory;
  bool json = false;
  bool replace = false;  // an earlier salvage's output in the output directory may be replaced
  std::vector<std::string> only;  // data file names to salvage; empty: all
};

struct Report {
  int status = kStatusComplete;
  std::string parameter_file;
  std::string output_directory;
  // Status 2: what stopped the salvage; error_code and error_file are the parameter file's error
  // as the rebuild reports it (0 when the stop has no code).
  std::string error;
  int error_code = 0;
  int error_file = 0;
  std::vector<FileResult> files;
  std::string parameter_copy;  // the copy of the parameter file in the output, when written
  // Lines for standard error beside those of the files: the parameter file's copy could not be
  // given its owner.
  std::vector<std::string> warnings;
  std::vector<std::string> skipped;  // data files of the parameter file left alone (--only)
};

// Salvages what `options` names: input through `os`, output into `out`.
Report run_salvage(Platform& os, OutputDirectory& out, const Options& options);

std::string render_text(const Report& report);
std::string render_json(const Report& report);

struct Outcome {
  int status = kStatusComplete;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs qvault-salvage with argv[1..argc-1]; `open_output` gives the output directory for the
// path the arguments name (nullptr, with the reason in its second argument, when it cannot).
using OutputOpener =
    std::function<std::unique_ptr<OutputDirectory>(const std::string& path, std::string& why)>;
Outcome salvage_main(Platform& os, const OutputOpener& open_output, int argc,
                     const char* const* argv);

}  // namespace qv::salvage
