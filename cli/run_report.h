// cli/run_report.h: what a run of qvault-rebuild found and did, gathered from its events
// (files/run_events.h): for --report FILE, one JSON document written when the program ends
// (docs/report.md gives its schema), and for the progress line, the name of the pass it is on.
//
// The document is written to FILE.tmp in FILE's directory, synced, renamed over FILE, and the
// directory synced, all through the platform: a reader finds the old report or the new one whole.
// It is written on every way the program ends through Platform::exit: a verdict, a fatal stop.
// A report that cannot be written gives a line on standard error and leaves the run as it was:
// its output, files and exit status are those of the run (the verdict is the repair's, and the
// repair is done). A FILE that names a file of the run (the parameter file, a data or an index
// file, by the name the run used) is refused the same way, so that no report overwrites one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "files/run_events.h"
#include "platform/forwarding_platform.h"
#include "platform/progress_platform.h"

namespace qv {

class RunReport final : public RunEvents {
 public:
  // `report`: the file to write ("": none).
  RunReport(std::string parameter_file, std::string report);
  // The progress line that is told which pass the run is on.
  void show_passes_on(ProgressPlatform& progress) { progress_ = &progress; }

  void data_file_begin(const char* name) override;
  void data_file_rescan(const char* name) override;
  void data_file_done(const char* name, bool rescanned, long active, long deleted) override;
  void index_begin(const char* name, int ordinal, int count) override;
  void index_done(const char* name, IndexAction action, long entries) override;
  void member_done(const char* name, int member, long entries) override;
  void duplicate_rejected(const char* name, int member, const std::uint8_t* key, int length,
                          std::uint32_t position) override;
  void fatal_stop(int number) override;
  void run_end(int code, int file) override;

  // The JSON document of what was gathered so far.
  std::string document();
  // Writes the document to the report file through `os` when one was asked for; on failure a
  // line on standard error through `os`. Once: a second call does nothing.
  void write(Platform& os);

 private:
  using Clock = std::chrono::steady_clock;
  struct Duplicate {
    std::string key;
    std::uint32_t position = 0;
  };
  struct Member {
    int number = 0;
    long entries = -1;
    bool finished = false;
    std::vector<Duplicate> duplicates;
  };
  struct Index {
    std::string name;
    int ordinal = 0;
    int count = 0;
    const char* action = nullptr;  // null until the index file ends well
    long entries = -1;
    std::vector<Duplicate> duplicates;  // of the host index
    std::vector<Member> members;
    Clock::time_point began;
    double seconds = -1;
  };
  struct DataFile {
    std::string name;
    bool rescanned = false;
    bool finished = false;
    long active = -1;
    long deleted = -1;
    Clock::time_point began;
    double seconds = -1;
    std::vector<Index> indexes;
  };
  Index* find_index(const std::string& name);  // in the last data file; nullptr if none
  Member& member_of(Index& index, int number);
  bool names_a_run_file(const std::string& name) const;
  void show_pass(std::string pass);

  std::mutex lock_;  // index builds tell their events from threads of their own
  std::string parameter_file_;
  std::string report_;
  ProgressPlatform* progress_ = nullptr;
  Clock::time_point began_;
  std::vector<DataFile> data_files_;
  bool ended_ = false;
  int code_ = 0;
  int file_ = 0;
  int fatal_ = 0;
  bool written_ = false;
};

// A platform whose exit writes the run's report before the program ends.
class ReportPlatform final : public ForwardingPlatform {
 public:
  ReportPlatform(Platform& base, RunReport& report) : ForwardingPlatform(base), report_(report) {}
  [[noreturn]] void exit(int status) override {
    report_.write(base());
    ForwardingPlatform::exit(status);
  }

 private:
  RunReport& report_;
};

}  // namespace qv
