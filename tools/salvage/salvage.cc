// tools/salvage/salvage.cc: arguments, the checks that keep the input safe, the walk over the
// parameter file's data files, the copy of the parameter file, and the report.
//
// The salvage holds the rebuild's run lock on the parameter file, shared, from before it reads the
// parameter file until it returns: a rebuild in progress over the same files (which holds the
// lock alone) makes the salvage refuse, as it does the checker, and a rebuild started while the
// salvage reads finds the lock busy and changes nothing. Readers share it: two salvages, or a
// salvage and the checker, run side by side.
//
// Order of the output, so that an output directory is fit for qvault-rebuild only when the whole
// salvage succeeded: the names the salvage writes are claimed (output_rule.h: nothing it did not
// make is written over, and an earlier salvage's output that --replace replaces is taken away,
// its parameter file's copy first); the manifest is written; each data file and its
// lost-and-found file are put in place once synced; the directory is synced; the parameter file's
// copy goes in last, synced, and the directory again. A run that fails on the way leaves no
// parameter file in the output, so a rebuild there stops at once instead of repairing half a set,
// and its manifest claims what it left for the next salvage with --replace.
#include "tools/salvage/salvage.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "files/engine.h"
#include "files/error_codes.h"
#include "files/version.h"
#include "param/commands.h"
#include "tools/check/engine_stop_platform.h"
#include "tools/check/json_document.h"
#include "tools/check/plan.h"
#include "tools/salvage/manifest.h"
#include "tools/salvage/output_rule.h"
#include "tools/salvage/source_file.h"

namespace qv::salvage {

namespace {

constexpr const char* kUsage =
    "Usage: qvault-salvage [--json] [--replace] [--only DATA-FILE]... PARAMETER-FILE "
    "OUTPUT-DIRECTORY\n";

constexpr const char* kHelp =
    "Usage: qvault-salvage [--json] [--replace] [--only DATA-FILE]... PARAMETER-FILE "
    "OUTPUT-DIRECTORY\n"
    "Copies every record that can be read from the data files that PARAMETER-FILE describes\n"
    "into new data files of the same names in OUTPUT-DIRECTORY, each record at its position\n"
    "with its bytes, for files that qvault-rebuild cannot repair (damaged record marks, read\n"
    "errors). The input files are only read. The bytes left out go to NAME.lost beside each\n"
    "new file; the parameter file is copied last. Then run qvault-rebuild in OUTPUT-DIRECTORY.\n"
    "No file is written over that the salvage did not make: a file of OUTPUT-DIRECTORY under\n"
    "one of these names is refused, unless an earlier salvage's qvault-salvage.manifest lists\n"
    "it and --replace is given. While a rebuild over PARAMETER-FILE runs, the salvage refuses.\n"
    "\n"
    "  --only DATA-FILE  salvage only this data file of the parameter file (repeatable)\n"
    "  --replace         take away an earlier salvage's output in OUTPUT-DIRECTORY (every\n"
    "                    file its manifest lists) and write the new one in its place\n"
    "  --json            print the report as one JSON document\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Exit status: 0 when nothing was left out, 1 when something was (the report lists it),\n"
    "2 when the salvage could not run (usage, parameter file, output directory, a write, a\n"
    "rebuild in progress).\n";

// The version line: the one version of the programs (files/version.h).
std::string version_line() {
  return std::string("qvault-salvage ") + kProgramVersion +
         " (q-vault data files with header stamp 97)\n";
}

// Reads the parameter file with an engine of its own, whose blocks go back before it returns.
bool read_parameter_file(Platform& os, const std::string& name, check::Plan& plan,
                         check::PlanError& error) {
  // An engine stop ends the salvage with status 2, never with the status of a complete one.
  check::EngineStopPlatform guarded(os, kStatusCannotRun);
  Engine e(guarded);
  const bool ok = check::read_plan(e, name, plan, error);
  // Runs whether or not the plan could be read. The plan and the error belong to the caller, so
  // they outlive this engine.
  stop_engine(e);
  return ok;
}

// "a/b/P" gives "a/b", a bare "P" gives the working directory, and "/P" gives "/" instead of the
// empty string that the plain cut would leave.
std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The identity comes from an open handle, which is closed again before the result is looked at, so
// neither outcome leaves it open.
std::optional<FileIdentity> identity_of(Platform& os, const std::string& name) {
  const int handle = os.open_read_only(name.c_str());
  if (handle < 0) return std::nullopt;
  FileIdentity id;
  const bool known = os.identify(handle, id);
  (void)os.close(handle);
  if (!known) return std::nullopt;
  return id;
}

// Returns false so that a bool helper can record the reason and leave in one statement;
// run_salvage ignores the value and returns the report itself.
bool stop(Report& report, std::string why) {
  report.status = kStatusCannotRun;
  report.error = std::move(why);
  return false;
}

// The shared lock of lock_shared, given back when the salvage returns.
class SharedRunLock {
 public:
  SharedRunLock(Platform& os, const std::string& name)
      : os_(os), outcome_(os.lock_shared(name.c_str())) {}
  ~SharedRunLock() {
    if (outcome_ == Platform::RunLock::kTaken) os_.unlock_shared();
  }
  SharedRunLock(const SharedRunLock&) = delete;
  SharedRunLock& operator=(const SharedRunLock&) = delete;
  // Where no lock can be had at all (a file system that keeps none, a parameter file that cannot
  // be opened, which read_parameter_file then reports) the salvage goes on, as the rebuild does.
  bool busy() const { return outcome_ == Platform::RunLock::kBusy; }

 private:
  Platform& os_;
  Platform::RunLock outcome_;
};

// Refuses outputs that could touch an input: the output directory being the directory of the
// parameter file or of the data files, an output name that the parameter file also names, and
// an existing output file that is an input by another path (a link).
bool output_is_safe(Platform& os, OutputDirectory& out, const check::Plan& plan,
                    const std::vector<std::string>& outputs, const std::string& parameter_file,
                    Report& report) {
  std::set<std::string> inputs = {qv::last_name(parameter_file)};
  std::vector<std::string> input_paths = {parameter_file};
  for (const check::DataGroup& g : plan.groups) {
    inputs.insert(g.data.name);
    input_paths.push_back(g.data.name);
    for (const check::IndexPlan& index : g.indexes) {
      inputs.insert(index.name);
      input_paths.push_back(index.name);
    }
  }
  if (const auto dir = out.directory_identity()) {
    for (const std::string& d : {directory_of(parameter_file), std::string(".")}) {
      if (out.identity_of_directory(d) == dir) {
        return stop(report, "the output directory " + out.path() +
                                " holds the input files; name another directory");
      }
    }
  }
  std::vector<FileIdentity> input_ids;
  for (const std::string& p : input_paths) {
    if (const auto id = identity_of(os, p)) input_ids.push_back(*id);
  }
  for (const std::string& name : outputs) {
    if (const auto id = out.identity_of(name)) {
      for (const FileIdentity& input : input_ids) {
        if (input == *id) {
          return stop(report, out.path_of(name) + " is one of the input files");
        }
      }
    }
  }
  return true;
}

bool copy_parameter_file(Platform& os, OutputDirectory& out, const std::string& from,
                         Report& report) {
  SourceFile in(os);
  if (!in.open(from.c_str())) return stop(report, "cannot read the parameter file " + from);
  const std::string name = qv::last_name(from);
  OutputFile copy(out, name);
  copy.take_owner_of(os, from, report.warnings);
  for (std::uint64_t at = 0; at < in.size();) {
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(SourceFile::kPiece, in.size() - at));
    const std::uint8_t* bytes = in.view(at, n);
    if (!in.readable(at, n)) return stop(report, "cannot read the parameter file " + from);
    copy.append(bytes, n);
    at += n;
  }
  if (!copy.finish() || !out.sync()) {
    return stop(report, "cannot write " + out.path_of(name) + ": " + out.last_error());
  }
  report.parameter_copy = out.path_of(name);
  return true;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Report run_salvage(Platform& os, OutputDirectory& out, const Options& options) {
  Report report;
  report.parameter_file = options.parameter_file;
  report.output_directory = out.path();
  const SharedRunLock lock(os, options.parameter_file);
  if (lock.busy()) {
    stop(report, "a rebuild over " + options.parameter_file +
                     " is in progress; salvage again when it has ended");
    report.error_code = RUN_IN_PROGRESS_ERR;
    return report;
  }
  check::Plan plan;
  check::PlanError error;
  if (!read_parameter_file(os, options.parameter_file, plan, error)) {
    stop(report, error.message);
    report.error_code = error.code;
    report.error_file = error.file;
    return report;
  }

  // Which data files, and the names they will have in the output.
  std::vector<SalvageTarget> targets;
  std::set<std::string> named(options.only.begin(), options.only.end());
  std::set<std::string> seen;
  std::vector<std::string> outputs = {qv::last_name(options.parameter_file)};
  std::set<std::string> plan_names = {qv::last_name(options.parameter_file)};
  for (const check::DataGroup& g : plan.groups) {
    plan_names.insert(g.data.name);
    for (const check::IndexPlan& index : g.indexes) plan_names.insert(index.name);
  }
  for (const check::DataGroup& g : plan.groups) {
    const std::string& name = g.data.name;
    if (!seen.insert(name).second) {
      stop(report, "the parameter file names the data file " + name + " twice");
      return report;
    }
    if (!named.empty() && named.count(name) == 0) {
      report.skipped.push_back(name);
      continue;
    }
    named.erase(name);
    if (name.find('/') != std::string::npos) {
      stop(report, "the data file " + name +
                       " has a directory in its name; salvage it from within that directory");
      return report;
    }
    if (plan_names.count(name + kLostSuffix) != 0) {
      stop(report, "the lost-and-found file " + name + kLostSuffix +
                       " would take the name of a file of the parameter file");
      return report;
    }
    SalvageTarget target;
    target.name = name;
    target.variable = g.data.variable();
    target.record_length = g.data.record_length;
    target.extension_size = g.data.extension_size;
    target.file_mode = g.data.file_mode;
    target.pool_node_size = node_size_of(plan.node_sectors);
    targets.push_back(target);
    outputs.push_back(name);
    outputs.push_back(name + kLostSuffix);
  }
  if (!named.empty()) {
    stop(report, *named.begin() + " is not a data file of the parameter file " +
                     options.parameter_file);
    return report;
  }
  if (!output_is_safe(os, out, plan, outputs, options.parameter_file, report)) return report;
  Manifest ours;
  ours.parameter_file = qv::last_name(options.parameter_file);
  ours.files.assign(outputs.begin() + 1, outputs.end());
  if (const std::string unfit = names_unfit(ours); !unfit.empty()) {
    stop(report, unfit);
    return report;
  }
  const Claim claim = claim_output(out, ours, options.replace);
  if (!claim.allowed) {
    stop(report, claim.why);
    return report;
  }
  if (!out.prepare()) {
    stop(report, "cannot create the output directory " + out.path() + ": " + out.last_error());
    return report;
  }
  std::string why;
  if (!take_over(out, claim.earlier, ours, why)) {
    stop(report, why);
    return report;
  }

  bool all_opened = true;
  for (const SalvageTarget& target : targets) {
    report.files.push_back(salvage_data_file(os, target, out));
    const FileResult& r = report.files.back();
    if (!r.opened) {
      all_opened = false;  // the others are still worth having
      continue;
    }
    if (!r.written) {
      stop(report, "cannot write the salvage of " + r.name + ": " + out.last_error());
      return report;
    }
  }
  if (!all_opened) {
    stop(report, "a data file could not be read at all; the output holds no parameter file");
    return report;
  }
  if (!out.sync()) {
    stop(report, "cannot sync the output directory " + out.path() + ": " + out.last_error());
    return report;
  }
  if (!copy_parameter_file(os, out, options.parameter_file, report)) return report;
  report.status = kStatusComplete;
  for (const FileResult& r : report.files) {
    if (!r.complete()) report.status = kStatusLeftOut;
  }
  return report;
}

std::string render_text(const Report& report) {
  std::string t;
  std::uint64_t ranges = 0;
  std::uint64_t bytes = 0;
  for (const FileResult& r : report.files) {
    t += r.name + ": ";
    if (!r.opened || !r.written) {
      t += "not salvaged: " + r.error + ".\n";
      continue;
    }
    t += r.variable ? "variable-length data file, " : "fixed-length data file, ";
    t += plural(r.records, "record", "records") + " salvaged, ";
    if (r.complete()) {
      t += "nothing left out.\n";
      continue;
    }
    ranges += r.left_out_count;
    bytes += r.left_out_bytes;
    t += plural(r.left_out_count, "range", "ranges") + " left out (" +
         plural(r.left_out_bytes, "byte", "bytes") + ").\n";
    for (const LeftOut& l : r.left_out) {
      t += "  left out: offset " + std::to_string(l.offset) + ", " +
           plural(l.length, "byte", "bytes") + ", " + why_text(l.why) + "\n";
    }
    if (r.left_out_count > r.left_out.size()) {
      t += "  and " + plural(r.left_out_count - r.left_out.size(), "more range", "more ranges") +
           "\n";
    }
    t += "  lost and found: " + report.output_directory + "/" + r.lost_name + " (" +
         plural(r.lost_pieces, "piece", "pieces") + ", " + plural(r.lost_bytes, "byte", "bytes") +
         ")\n";
  }
  if (report.status == kStatusCannotRun) return t;
  t += "qvault-salvage: " + plural(report.files.size(), "data file", "data files") +
       " salvaged into " + report.output_directory + ", ";
  t += ranges == 0 ? std::string("nothing left out")
                   : plural(ranges, "range", "ranges") + " left out (" +
                         plural(bytes, "byte", "bytes") + ")";
  // The next commands as the shell takes them, whatever the names hold.
  t += ". Next: " + qv::shell_command("cd", "", {report.output_directory}) + " && " +
       qv::shell_command("qvault-rebuild", "", {qv::last_name(report.parameter_file)}) +
       " (it rescans every salvaged file, repairs headers, chains and free space, and re-creates "
       "every index).\n";
  if (!report.skipped.empty()) {
    t += "qvault-salvage: not salvaged (not named):";
    for (const std::string& s : report.skipped) t += " " + s;
    t += "; put copies of them into " + report.output_directory + " before the rebuild.\n";
  }
  return t;
}

// The checker's names for the same things (tools/check/report.h, kJsonSchema); names as
// check::put_name gives them, valid UTF-8 whatever their bytes.
std::string render_json(const Report& report) {
  nlohmann::ordered_json doc;
  doc["schema"] = check::kJsonSchema;
  check::put_name(doc, "parameter_file", report.parameter_file);
  check::put_name(doc, "output_directory", report.output_directory);
  doc["status"] = report.status;
  if (report.status == kStatusCannotRun) {
    doc["error"] = {
        {"message", report.error}, {"code", report.error_code}, {"file", report.error_file}};
  }
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileResult& r : report.files) {
    nlohmann::ordered_json f;
    check::put_name(f, "file", r.name);
    f["kind"] = "data";
    f["description"] = r.variable ? "variable-length data file" : "fixed-length data file";
    f["salvaged"] = r.opened && r.written;
    // Why the file is not salvaged, as the checker's "not_checked" says why a file is not checked.
    if (!r.error.empty()) f["not_salvaged"] = r.error;
    f["records"] = r.records;
    f["input_bytes"] = r.input_bytes;
    f["output_bytes"] = r.output_bytes;
    if (r.variable) f["node_size"] = r.node_size;
    f["header_believed"] = r.header_believed;
    nlohmann::ordered_json left = nlohmann::ordered_json::array();
    for (const LeftOut& l : r.left_out) {
      left.push_back({{"offset", l.offset}, {"length", l.length}, {"why", why_key(l.why)}});
    }
    f["left_out"] = left;
    f["left_out_ranges"] = r.left_out_count;
    f["left_out_bytes"] = r.left_out_bytes;
    nlohmann::ordered_json lost;
    check::put_name(lost, "file", report.output_directory + "/" + r.lost_name);
    lost["pieces"] = r.lost_pieces;
    lost["bytes"] = r.lost_bytes;
    f["lost_and_found"] = std::move(lost);
    files.push_back(f);
  }
  doc["files"] = files;
  doc["skipped"] = report.skipped;
  if (!report.parameter_copy.empty()) {
    check::put_name(doc, "parameter_copy", report.parameter_copy);
  }
  // Messages quote names, which may hold any bytes: those that are not UTF-8 become U+FFFD.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Outcome salvage_main(Platform& os, const OutputOpener& open_output, int argc,
                     const char* const* argv) {
  Outcome outcome;
  Options options;
  static const option kLong[] = {
      {"json", no_argument, nullptr, 'j'},    {"only", required_argument, nullptr, 'o'},
      {"replace", no_argument, nullptr, 'r'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
  // getopt_long keeps its state in globals: start it afresh (0) for every call, and quietly, so
  // that this function and not getopt prints what is wrong.
  optind = 0;
  opterr = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  for (;;) {
    // Options and operands in any order, as the other two programs read them, up to "--".
    const int c = getopt_long(argc, args.data(), "hV", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'j':
        options.json = true;
        break;
      case 'o':
        options.only.emplace_back(optarg);
        break;
      case 'r':
        options.replace = true;
        break;
      case 'h':
        outcome.out = kHelp;
        return outcome;
      case 'v':
      case 'V':
        outcome.out = version_line();
        return outcome;
      default:
        outcome.status = kStatusCannotRun;
        outcome.err =
            std::string("qvault-salvage: unknown or incomplete option '") +
            (optind > 0 && optind <= argc ? args[static_cast<std::size_t>(optind - 1)] : "") +
            "'\n" + kUsage;
        return outcome;
    }
  }
  if (argc - optind != 2) {
    outcome.status = kStatusCannotRun;
    outcome.err = std::string("qvault-salvage: give a parameter file and an output directory\n") +
                  kUsage;
    return outcome;
  }
  // The operands, where getopt_long has moved them: behind the options.
  options.parameter_file = args[static_cast<std::size_t>(optind)];
  options.output_directory = args[static_cast<std::size_t>(optind) + 1];
  std::string why;
  Report report;
  if (std::unique_ptr<OutputDirectory> out = open_output(options.output_directory, why)) {
    report = run_salvage(os, *out, options);
  } else {
    report.parameter_file = options.parameter_file;
    report.output_directory = options.output_directory;
    stop(report, "cannot use the output directory " + options.output_directory + ": " + why);
  }
  outcome.status = report.status;
  for (const FileResult& r : report.files) {
    for (const std::string& w : r.warnings) outcome.err += "qvault-salvage: " + w + "\n";
  }
  for (const std::string& w : report.warnings) outcome.err += "qvault-salvage: " + w + "\n";
  if (options.json) {
    outcome.out = render_json(report);
  } else {
    outcome.out = render_text(report);
    if (report.status == kStatusCannotRun) {
      outcome.err += "qvault-salvage: cannot salvage: " + report.error + "\n";
    }
  }
  return outcome;
}

}  // namespace qv::salvage
