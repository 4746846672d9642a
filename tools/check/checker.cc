// tools/check/checker.cc: arguments, the walk over the parameter file's files, and the output.
// The check reads the whole parameter file first (status 2 on any error, nothing else printed),
// then checks data file by data file: the data file, then each of its index files with their
// members, in the parameter file's order, exactly the files a rebuild would visit.
#include "tools/check/checker.h"

#include <cstdlib>
#include <cstring>

#include "files/engine.h"
#include "files/version.h"
#include "param/marker_name.h"
#include "platform/command_line.h"
#include "tools/check/data_check.h"
#include "tools/check/engine_stop_platform.h"
#include "tools/check/index_check.h"
#include "tools/check/plan.h"

namespace qv::check {

namespace {

constexpr const char* kUsage =
    "Usage: qvault-check [--stats] [--json] [-v] [--progress | --no-progress] [PARAMETER-FILE]\n";

constexpr const char* kHelp =
    "Usage: qvault-check [--stats] [--json] [-v] [--progress | --no-progress] [PARAMETER-FILE]\n"
    "Checks the data files, index files and index members that PARAMETER-FILE (default\n"
    "TABLEDEF.DAT) describes, without writing a byte, and reports every inconsistency.\n"
    "\n"
    "  --stats        also show the shape of every index: levels, nodes, entries, leaf fill\n"
    "  --json         print the report as one JSON document\n"
    "  -v, --verbose  list the findings of a file one by one (the first 20, then their\n"
    "                 count) also where it has more than 20\n"
    "  --progress     a progress line on standard error (the default when standard error\n"
    "                 is a terminal)\n"
    "  --no-progress  no progress line\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Findings, one line each with the advice, and a summary line per file go to standard\n"
    "output; a file with more than 20 findings has one line per cause with its count and\n"
    "one line of advice instead. Usage errors, and the reason when nothing could be\n"
    "checked, go to standard error (with --json that reason is part of the document on\n"
    "standard output).\n"
    "\n"
    "Exit status: 0 when everything is consistent, 1 when a finding was reported, 2 when\n"
    "the check could not be made (usage, parameter file missing or invalid, a rebuild over it\n"
    "in progress, report not written).\n"
    "Every code: man qvault-codes.\n";

// The version line: the one version of the programs (files/version.h).
std::string version_line() {
  return std::string("qvault-check ") + kProgramVersion + " (q-vault files with header stamp 97)\n";
}

// Returns the engine's blocks to the heap when the check ends; the rebuild never shuts the
// engine down, but the checker is also run in-process, many times over.
struct EngineBlocks {
  Engine& e;
  ~EngineBlocks() { stop_engine(e); }
};


constexpr const char* kRunMarkerDescription = "run marker";
constexpr const char* kRunMarkerBlockedAdvice =
    "A rebuild that finds the marker rescans every data file, but it stops again on a file "
    "below that no run can repair: follow that file's advice";

// What the parameter file holds that no run reads, and a marker left by an interrupted rebuild.
void check_beside_the_plan(Platform& os, const std::string& parameter_file, const Plan& plan,
                           const Commands& commands, Report& report) {
  char marker[kMarkerNameSize];
  if (marker_name_of(parameter_file.c_str(), marker)) {
    const int h = os.open_read_only(marker);
    if (h >= 0) {
      os.close(h);
      FileReport& f = report.files.emplace_back();
      f.kind = FileKind::kParameter;
      f.name = marker;
      f.description = kRunMarkerDescription;
      f.add("run-marker", "a rebuild over " + parameter_file +
                              " was interrupted: it leaves this marker until it has processed "
                              "every line");
      f.advice = "Run " + commands.rebuild() +
                 " again: a run that finds the marker rescans every data file and re-creates "
                 "every index";
    }
  }
  if (plan.unread_fields > 0) {
    FileReport& f = report.files.emplace_back();
    f.kind = FileKind::kParameter;
    f.name = parameter_file;
    f.description = "parameter file";
    f.add("unread-fields",
          num(plan.unread_fields) + (plan.unread_fields == 1 ? " field" : " fields") +
              " after the last line that a run reads, from \"" + plan.first_unread_field +
              "\" on, are read by no run (an index line past its data file's number of keys, or "
              "a data file past the start-up line's count, ends up here)");
    f.advice =
        "Correct the counts if these lines describe files that should be rebuilt and checked; "
        "otherwise remove them";
  }
}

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
  // An engine stop ends the check as "could not check", never as a consistent file set.
  EngineStopPlatform os(platform, kStatusCannotCheck);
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
  const Commands commands(parameter_file);
  check_beside_the_plan(os, parameter_file, plan, commands, report);
  bool some_run_stops = false;
  for (const DataGroup& group : plan.groups) {
    report.files.emplace_back();
    DataFile data(os);
    const DataVerdict verdict = check_data_file(e, group.data, commands, data, report.files.back());
    some_run_stops = some_run_stops || verdict.every_run_stops;
    for (const IndexPlan& index : group.indexes) {
      check_index_file(e, group.data, commands, data, verdict, index, report.files);
    }
  }
  // Running the rebuild again completes an interrupted run only when no file stops every run;
  // then that run, which re-creates every index, is the advice for the indexes it left.
  for (const FileReport& f : report.files) {
    report.interrupted = report.interrupted ||
                         (f.kind == FileKind::kParameter && f.description == kRunMarkerDescription);
  }
  for (FileReport& f : report.files) {
    if (!report.interrupted) break;
    if (some_run_stops && f.kind == FileKind::kParameter &&
        f.description == kRunMarkerDescription) {
      f.advice = kRunMarkerBlockedAdvice;
    } else if (!some_run_stops && f.rerun_repairs && f.finding_count > 0) {
      f.advice = "Run " + commands.rebuild() +
                 ": a run that finds the run marker rescans every data file and re-creates "
                 "every index";
    }
  }
  report.settle_status();
  return report;
}

Outcome check_main(Platform& os, int argc, const char* const* argv, ProgressChoice progress) {
  Outcome outcome;
  bool stats = false;
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool shown = progress.by_default;
  enum : int { kStats = 256, kJson, kProgress, kNoProgress };
  static const option kOptions[] = {{"stats", no_argument, nullptr, kStats},
                                    {"json", no_argument, nullptr, kJson},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"progress", no_argument, nullptr, kProgress},
                                    {"no-progress", no_argument, nullptr, kNoProgress},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  const CommandLine line =
      read_command_line(argc, argv, "vhV", kOptions, [&](int code, const char*) {
        stats = stats || code == kStats;
        json = json || code == kJson;
        verbose = verbose || code == 'v';
        help = help || code == 'h';
        version = version || code == 'V';
        // The last of --progress and --no-progress counts.
        if (code == kProgress || code == kNoProgress) shown = code == kProgress;
      });
  if (!line.error.empty()) {
    outcome.status = kStatusCannotCheck;
    outcome.err = "qvault-check: " + line.error + "\n" + kUsage;
    return outcome;
  }
  if (help) {
    outcome.out = kHelp;
    return outcome;
  }
  if (version) {
    outcome.out = version_line();
    return outcome;
  }
  if (line.operands.size() > 1) {
    outcome.status = kStatusCannotCheck;
    outcome.err = std::string("qvault-check: more than one parameter file given\n") + kUsage;
    return outcome;
  }
  const char* name = line.operands.empty() ? nullptr : line.operands[0].c_str();
  Platform& files = shown && progress.line != nullptr ? *progress.line : os;
  const Report report = run_check(files, name != nullptr ? name : kDefaultParameterFile);
  outcome.status = report.status;
  if (json) {
    outcome.out = render_json(report, stats);
  } else if (report.status == kStatusCannotCheck) {
    outcome.err = "qvault-check: cannot check: " + report.error + "\n";
  } else {
    outcome.out = render_text(report, stats, verbose);
  }
  return outcome;
}

}  // namespace qv::check
