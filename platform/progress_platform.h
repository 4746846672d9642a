// platform/progress_platform.h: a progress line on standard error for a long run, kept by a
// platform in front of the program's own: it sees every file the program opens and every byte it
// reads, so it can tell which file is being read and how far, without a hook in the engine.
// Standard output, the files and the exit status are exactly as without it.
//
// What it shows: the file being read (the latest file opened for reading whose reads go forward:
// a data file during a rescan or a key load; the files a run creates are never shown), the share
// of its bytes read so far (which is the share of its records), the time since its reading began
// and an estimate of the time left for it. On a terminal the line is rewritten in place at most
// four times a second and cleared before any output of the program and at the end; elsewhere
// (--progress with standard error to a file) a line is added at most once a second.
//
// The pass: the program may say what the reading is for (set_pass), and the line then names
// that pass and its share in place of the file: "qvault-rebuild: rescan of CUST.DAT: 45% read,
// ..." or "qvault-rebuild: loading CUST.IDX, index 1 of 2: 45% read, ...". Without a pass the
// line names the file ("qvault-rebuild: CUST.DAT 45% read, ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/forwarding_platform.h"

namespace qv {

class ProgressPlatform : public ForwardingPlatform {
 public:
  struct Settings {
    std::string program;           // "qvault-rebuild": the line begins with it
    bool read_only_opens = false;  // follow open_read_only (the checker) instead of open_existing
    // No line before this much time has passed since the start (short runs show none).
    std::chrono::milliseconds quiet_start{0};
    int error_fd = 2;       // where the lines go
    bool terminal = false;  // rewrite one line in place (else add lines)
  };
  ProgressPlatform(Platform& base, Settings settings);

  void console_write(const char* text, std::size_t length) override;
  int open_existing(const char* name) override;
  int open_read_only(const char* name) override;
  int create_truncate(const char* name) override;
  int create_new(const char* name) override;
  int open_no_follow(const char* name) override;
  bool seek(int handle, std::uint32_t position) override;
  long read(int handle, void* buffer, std::size_t count) override;
  std::uint8_t* lend(int handle, std::uint32_t position, std::size_t count) override;
  bool close(int handle) override;
  bool close_to_reopen(int handle) override;
  // A line of the program's own on standard error clears the progress line first.
  void error_write(const char* text, std::size_t length) override;
  [[noreturn]] void exit(int status) override;

  // Clears the line if one is shown (before other text goes to the terminal).
  void clear();
  // Names the pass the reads that follow belong to; "" for none. May be called from any thread.
  void set_pass(std::string pass);

 private:
  using Clock = std::chrono::steady_clock;
  struct Reading {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t position = 0;  // where the next read starts
    std::uint64_t done = 0;      // bytes read so far, going forward
    Clock::time_point began;
  };
  void follow(int handle, const char* name);
  void advance(int handle, std::uint64_t position, std::uint64_t count);
  void show(const Reading& r);

  Settings settings_;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  std::map<int, Reading> readings_;
  // The files the run created (the index files it re-creates): re-opened after an extension,
  // their node reads go forward too, but they are no scan worth showing.
  std::set<std::string> created_;
  int current_ = -1;  // the handle shown
  unsigned calls_ = 0;
  bool shown_ = false;  // a line stands on the terminal
  std::mutex pass_lock_;
  std::string pass_;  // guarded by pass_lock_
};

// True when standard error is a terminal and standard output is not: the rebuild's default for
// progress; true when standard error is a terminal, for the checker.
bool stderr_is_terminal();
bool stdout_is_terminal();

}  // namespace qv
