// tools/check/checker.cc: arguments, the walk over the parameter file's files, and the output.
// The check reads the whole parameter file first (status 2 on any error, nothing else printed),
// then checks data file by data file: the data file, then each of its index files with their
// members, in the parameter file's order, exactly the files a rebuild would visit.
#include "tools/check/checker.h"

#include <cstdlib>
#include <cstring>

#include "files/engine.h"
#include "files/forwarding_platform.h"
#include "tools/check/data_check.h"
#include "tools/check/index_check.h"
#include "tools/check/plan.h"

namespace qv::check {

namespace {

constexpr const char* kDefaultParameterFile = "TABLEDEF.DAT";

constexpr const char* kUsage = "Usage: qvault-check [--stats] [--json] [PARAMETER-FILE]\n";

constexpr const char* kHelp =
    "Usage: qvault-check [--stats] [--json] [PARAMETER-FILE]\n"
    "Checks the data files, index files and index members that PARAMETER-FILE (default\n"
    "TABLEDEF.DAT) describes, without writing a byte, and reports every inconsistency.\n"
    "\n"
    "  --stats    also show the shape of every index: levels, nodes, entries, leaf fill\n"
    "  --json     print the report as one JSON document\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Findings, one line each with the advice, and a summary line per file go to standard\n"
    "output. Usage errors, and the reason when nothing could be checked, go to standard\n"
    "error (with --json that reason is part of the document on standard output).\n"
    "\n"
    "Exit status: 0 when everything is consistent, 1 when a finding was reported, 2 when\n"
    "the check could not be made (usage, parameter file missing or invalid, or a rebuild\n"
    "over it in progress).\n";

constexpr const char* kVersion = "qvault-check 1.0 (q-vault files with header stamp 97)\n";

// Returns the engine's blocks to the heap when the check ends; the rebuild never shuts the
// engine down, but the checker is also run in-process, many times over.
struct EngineBlocks {
  Engine& e;
  ~EngineBlocks() { stop_engine(e); }
};

// The platform as the engine code sees it during a check: everything passes through, but an
// engine stop (fatal_error ends the program with status 0) ends the check with status 2, "could
// not check", never with the status of a consistent file set. The checks validate what they
// hand to the engine so that no stop is reached; this is the last line should one be all the same.
class CheckPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  [[noreturn]] void exit(int status) override {
    (void)status;
    base().exit(kStatusCannotCheck);
    std::abort();  // Platform::exit never returns; the compiler cannot see that through the call
  }
};

}  // namespace

Report run_check(Platform& platform, const std::string& parameter_file) {
  Report report;
  report.parameter_file = parameter_file;
  // A rebuild in progress holds the parameter file's lock (rebuild/run_lock.h); its files are
  // half built, and reporting them would only alarm.
  if (platform.lock_held_elsewhere(parameter_file.c_str())) {
    report.status = kStatusCannotCheck;
    report.error =
        "a rebuild over " + parameter_file + " is in progress; check again when it has ended";
    report.error_code = RUN_IN_PROGRESS_ERR;
    report.error_file = 0;
    return report;
  }
  CheckPlatform os(platform);
  Engine e(os);
  EngineBlocks blocks{e};
  Plan plan;
  PlanError error;
  if (!read_plan(e, parameter_file, plan, error)) {
    report.status = kStatusCannotCheck;
    report.error = error.message;
    report.error_code = error.code;
    report.error_file = error.file;
    return report;
  }
  for (const DataGroup& group : plan.groups) {
    report.files.emplace_back();
    DataFile data(os);
    const DataVerdict verdict = check_data_file(e, group.data, data, report.files.back());
    for (const IndexPlan& index : group.indexes) {
      check_index_file(e, group.data, data, verdict, index, report.files);
    }
  }
  report.settle_status();
  return report;
}

Outcome check_main(Platform& os, int argc, const char* const* argv) {
  Outcome outcome;
  bool stats = false;
  bool json = false;
  bool options_done = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done && std::strcmp(arg, "--help") == 0) {
      outcome.out = kHelp;
      return outcome;
    } else if (!options_done && std::strcmp(arg, "--version") == 0) {
      outcome.out = kVersion;
      return outcome;
    } else if (!options_done && std::strcmp(arg, "--stats") == 0) {
      stats = true;
    } else if (!options_done && std::strcmp(arg, "--json") == 0) {
      json = true;
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      outcome.status = kStatusCannotCheck;
      outcome.err = std::string("qvault-check: unknown option '") + arg + "'\n" + kUsage;
      return outcome;
    } else if (name != nullptr) {
      outcome.status = kStatusCannotCheck;
      outcome.err = std::string("qvault-check: more than one parameter file given\n") + kUsage;
      return outcome;
    } else {
      name = arg;
    }
  }
  const Report report = run_check(os, name != nullptr ? name : kDefaultParameterFile);
  outcome.status = report.status;
  if (json) {
    outcome.out = render_json(report, stats);
  } else if (report.status == kStatusCannotCheck) {
    outcome.err = "qvault-check: cannot check: " + report.error + "\n";
  } else {
    outcome.out = render_text(report, stats);
  }
  return outcome;
}

}  // namespace qv::check
