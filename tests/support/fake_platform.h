// tests/support/fake_platform.h: an in-memory Platform for tests, with fault knobs and counters.
// Files are byte vectors by name; the console is a string; exit() throws ProgramExit so that a
// test can run a whole program (fatal stops included) and look at what it left behind.
// Fault knobs count calls of one kind from 1 and fire once, at the n-th call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files/platform.h"

namespace qv::test {

// Thrown by FakePlatform::exit; carries the exit status.
struct ProgramExit {
  int status;
};
// Thrown when a crash point is reached: the writes before it are kept, nothing after happens.
struct Crash {};

class FakePlatform : public Platform {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Files as the program sees them.
  std::map<std::string, Bytes> files;
  std::string console;
  std::string errors;  // standard error

  // The run lock: held by another process (lock_run is then refused as busy), and whether this
  // platform's own run has taken it.
  bool locked_elsewhere = false;
  bool run_locked = false;

  // Call counters.
  int open_calls = 0;  // open_existing + open_read_only + create_truncate attempts
  int create_calls = 0;
  int seek_calls = 0;  // seeks that reached the "operating system"
  int read_calls = 0;
  int write_calls = 0;
  int close_calls = 0;
  int remove_calls = 0;
  int sync_calls = 0;
  int alloc_calls = 0;
  long long bytes_written = 0;

  // Fault knobs (0 = off). Each fires at the n-th call of its kind.
  int fail_open_at = 0;   // the n-th open or create fails (-1)
  int fail_seek_at = 0;   // the n-th seek fails
  int short_read_at = 0;  // the n-th read moves only short_read_bytes
  long short_read_bytes = 0;
  int fail_write_at = 0;     // the n-th write fails (-1)
  int partial_write_at = 0;  // the n-th write moves only partial_write_bytes
  long partial_write_bytes = 0;
  long long disk_full_after = -1;  // total bytes that fit; a write past it is short (>= 0: on)
  int fail_close_at = 0;           // the n-th close fails (the handle is released all the same)
  int fail_alloc_at = 0;           // the n-th allocation fails
  int crash_at_change = 0;         // the n-th change (write, create, remove) throws Crash, undone
  int changes = 0;                 // writes + creates + removes so far
  bool fired = false;              // some knob fired

  // Builds with the given files.
  FakePlatform() = default;
  explicit FakePlatform(std::map<std::string, Bytes> initial) : files(std::move(initial)) {}
  // Frees every block still allocated: the engine keeps its blocks until the program ends.
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int open_handles() const;  // handles currently open
  // The name and the position of an open handle ("" and 0 for one that is not open).
  std::string name_of(int handle) const;
  std::size_t position_of(int handle) const;
  bool exists(const std::string& name) const { return files.count(name) != 0; }

  void console_write(const char* text, std::size_t length) override;
  int open_text(const char* name) override;
  int text_getc(int stream) override;
  void close_text(int stream) override;
  int open_existing(const char* name) override;
  int open_read_only(const char* name) override;
  int create_truncate(const char* name) override;
  bool seek(int handle, std::uint32_t position) override;
  long read(int handle, void* buffer, std::size_t count) override;
  long write(int handle, const void* buffer, std::size_t count) override;
  bool close(int handle) override;
  long long file_size(int handle) override;
  bool sync(int handle) override;
  bool remove(const char* name) override;
  // Files are known by name: two handles opened by one name are on one file.
  bool identify(int handle, FileIdentity& identity) override;
  void error_write(const char* text, std::size_t length) override;
  RunLock lock_run(const char* name) override;
  bool lock_held_elsewhere(const char* name) override;
  void* allocate(std::size_t size) override;
  void release(void* block) override;
  [[noreturn]] void exit(int status) override;

 private:
  struct Handle {
    std::string name;
    std::size_t position = 0;
    bool open = false;
    bool read_only = false;
  };
  struct Stream {
    std::string text;
    std::size_t next = 0;
    bool open = false;
  };
  int open_named(const char* name, bool create, bool read_only);
  bool hit(int& knob, int count);
  void count_change();
  Handle* handle_of(int handle);

  std::vector<Handle> handles_;
  std::set<void*> blocks_;
  std::vector<Stream> streams_;
  std::map<std::string, std::uint64_t> identities_;
};

}  // namespace qv::test
