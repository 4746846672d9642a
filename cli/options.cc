// cli/options.cc: qvault-rebuild's options, the backup before the run, and the lines on
// standard error around the run. The engine sees none of it: --force reaches it as the run-wide
// flag a found marker sets, the rest stays in front of the platform.
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/backup.h"
#include "cli/run_report.h"
#include "files/engine.h"
#include "files/version.h"
#include "param/parameter_watch.h"
#include "platform/command_line.h"
#include "platform/progress_platform.h"
#include "rebuild/entry_point.h"

namespace qv {

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kDefaultParameterFile = "TABLEDEF.DAT";

constexpr const char* kUsage =
    "Usage: qvault-rebuild [--force] [--backup DIR] [--progress] [-q] [--report FILE]\n"
    "                      [--exit-status] [--] [PARAMETER-FILE]\n";

constexpr const char* kHelp =
    "Usage: qvault-rebuild [--force] [--backup DIR] [--progress] [-q] [--report FILE]\n"
    "                      [--exit-status] [--] [PARAMETER-FILE]\n"
    "Repairs the data files that PARAMETER-FILE (default TABLEDEF.DAT) describes, in place,\n"
    "and rebuilds their index files from the data records.\n"
    "\n"
    "  --force        the full repair: rescan every data file, re-create every index\n"
    "  --backup DIR   first copy every file the run may change into DIR (synced); refused\n"
    "                 when DIR already holds a file of the same name\n"
    "  --progress     a progress line on standard error (the default when standard error\n"
    "                 is a terminal and standard output is not)\n"
    "  -q, --quiet    print only the verdict on standard output\n"
    "  --report FILE  at the end write what the run found and did to FILE, as JSON\n"
    "  --exit-status  exit with status 1 when the repair fails (also\n"
    "                 QVAULT_REBUILD_EXIT_STATUS=1)\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             end of the options (for a parameter file whose name begins with '-')\n"
    "\n"
    "Options may stand before or after the parameter file, up to \"--\"; a second parameter\n"
    "file is a usage error. The run ends with \"End Of Rebuild.\" or \"End Of Rebuild - Error\n"
    "Code C  File F\" and a line on standard error that says why; the exit status is 0 in both\n"
    "cases. Exit statuses with --exit-status: 0 repaired; 1 the repair failed (an Error Code,\n"
    "or a fatal stop). Always: 2 a usage error or a refused backup, before anything changes;\n"
    "128 + N a run ended by signal N (130 SIGINT, 143 SIGTERM).\n"
    "Every code: man qvault-codes. Check the result with qvault-check.\n";

// The version line: the program's version (files/version.h), then the banner's own words.
std::string version_line() {
  return std::string("qvault-rebuild ") + kProgramVersion +
         " (q-vault REBUILD VERSION 4.3 Release B-Brevlan 5.0)\n";
}

struct Options {
  bool force = false;
  bool progress = false;
  bool quiet = false;
  std::string report;  // --report FILE; empty: none
  bool exit_status = false;
  std::string backup;
  std::string name;         // the parameter file's name when given after options
  std::vector<char*> argv;  // the program's name and, when given, the parameter file's
  int status = -1;          // set when the program ends before the run
};

Options read_options(int argc, char** argv) {
  Options o;
  o.argv.assign(argv, argv + argc);
  // Nothing but the program's name, or a parameter file alone: the engine's own command line.
  if (argc < 2 || (argc == 2 && argv[1] != nullptr && argv[1][0] != '-')) return o;
  bool help = false;
  bool version = false;
  bool backup_given = false;
  bool report_given = false;
  enum : int { kForce = 256, kBackup, kProgress, kReport, kExitStatus };
  static const option kOptions[] = {{"force", no_argument, nullptr, kForce},
                                    {"backup", required_argument, nullptr, kBackup},
                                    {"progress", no_argument, nullptr, kProgress},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"report", required_argument, nullptr, kReport},
                                    {"exit-status", no_argument, nullptr, kExitStatus},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  const CommandLine line =
      read_command_line(argc, argv, "hVq", kOptions, [&](int code, const char* arg) {
        if (code == kForce) o.force = true;
        if (code == kBackup) {
          o.backup = arg;
          backup_given = true;
        }
        if (code == kProgress) o.progress = true;
        if (code == 'q') o.quiet = true;
        if (code == kReport) {
          o.report = arg;
          report_given = true;
        }
        if (code == kExitStatus) o.exit_status = true;
        help = help || code == 'h';
        version = version || code == 'V';
      });
  const char* error = !line.error.empty()                ? line.error.c_str()
                      : line.operands.size() > 1         ? "more than one parameter file given"
                      : backup_given && o.backup.empty() ? "--backup needs a directory"
                      : report_given && o.report.empty() ? "--report needs a file name"
                                                         : nullptr;
  if (error != nullptr) {
    std::fprintf(stderr, "qvault-rebuild: %s\n%s", error, kUsage);
    o.status = kUsageStatus;
    return o;
  }
  if (help || version) {
    std::fputs(help ? kHelp : version_line().c_str(), stdout);
    o.status = std::fflush(stdout) == 0 ? 0 : kUsageStatus;
    return o;
  }
  o.argv.resize(1);
  if (!line.operands.empty()) o.name = line.operands[0];
  return o;
}

// The parameter file watched for a field too long for any name; a line on standard error says
// so when the run ends. The engine refuses the line with its own code either way.
class NotingPlatform final : public ParameterWatch {
 public:
  NotingPlatform(Platform& base, std::string parameter_file)
      : ParameterWatch(base), parameter_file_(std::move(parameter_file)) {}
  [[noreturn]] void exit(int status) override {
    if (long_field_length() > 0) {
      const bool cut = long_field().size() < long_field_length();
      std::fflush(stdout);
      std::fprintf(stderr,
                   "qvault-rebuild: the field \"%s%s\" of %s has %zu characters; names hold at "
                   "most %d, so its line was refused (the Error Code above)\n",
                   long_field().c_str(), cut ? "..." : "", parameter_file_.c_str(),
                   long_field_length(), kFileNameSize - 1);
    }
    ParameterWatch::exit(status);
  }

 private:
  std::string parameter_file_;
};

// QVAULT_REBUILD_EXIT_STATUS: "1" asks for the status --exit-status gives; unset, empty or "0"
// does not. Anything else is a line on standard error and counts as "0" (the status callers
// have always had), without touching the run's own output.
bool exit_status_asked() {
  const char* text = std::getenv("QVAULT_REBUILD_EXIT_STATUS");
  if (text == nullptr || *text == '\0' || std::string(text) == "0") return false;
  if (std::string(text) == "1") return true;
  std::fprintf(stderr, "qvault-rebuild: QVAULT_REBUILD_EXIT_STATUS=%s is not 0 or 1; using 0\n",
               text);
  return false;
}

}  // namespace

int run_with_options(Platform& os, int argc, char** argv, IndexWorkerPlatforms* workers) {
  Options o = read_options(argc, argv);
  if (o.status >= 0) return o.status;
  if (!o.name.empty()) o.argv.push_back(o.name.data());
  const std::string parameter_file = o.argv.size() > 1 ? o.argv[1] : kDefaultParameterFile;
  if (parameter_file.size() >= static_cast<std::size_t>(kFileNameSize)) {
    std::fprintf(stderr,
                 "qvault-rebuild: the parameter file name \"%s\" has %zu characters; names hold "
                 "at most %d, so the run refuses it (Error Code 102)\n",
                 parameter_file.c_str(), parameter_file.size(), kFileNameSize - 1);
  }
  if (!o.backup.empty()) {
    std::string message;
    std::vector<std::string> notes;
    const bool made =
        back_up(files_a_run_may_change(parameter_file.c_str()), o.backup, message, notes);
    for (const std::string& note : notes) {
      std::fprintf(stderr, "qvault-rebuild: %s\n", note.c_str());
    }
    std::fprintf(stderr, "qvault-rebuild: %s\n", message.c_str());
    if (!made) return kUsageStatus;
  }
  static NotingPlatform noted(os, parameter_file);
  Platform* front = &noted;
  // The report's platform writes it at the exit, behind the progress line, which clears first.
  std::unique_ptr<RunReport> report;
  std::unique_ptr<ReportPlatform> reported;
  const bool progress = o.progress || (stderr_is_terminal() && !stdout_is_terminal());
  if (progress || !o.report.empty()) {
    report = std::make_unique<RunReport>(parameter_file, o.report);
    reported = std::make_unique<ReportPlatform>(noted, *report);
    front = reported.get();
  }
  if (progress) {
    ProgressPlatform::Settings settings;
    settings.program = "qvault-rebuild";
    settings.terminal = stderr_is_terminal();
    static ProgressPlatform shown(*front, settings);
    report->show_passes_on(shown);
    front = &shown;
  }
  o.argv.push_back(nullptr);
  RunWatch watch;
  watch.events = report.get();
  watch.quiet = o.quiet;
  watch.exit_status = o.exit_status || exit_status_asked();
  return rebuild_main(*front, static_cast<int>(o.argv.size()) - 1, o.argv.data(), workers, o.force,
                      watch);
}

}  // namespace qv
