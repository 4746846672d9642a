// platform/posix_platform.h: the Platform of a real run, over POSIX file descriptors and stdio.
// Engine files are served by positioned reads and writes (pread, pwrite) at positions kept here:
// what the engine sees (every count, every byte, every refusal and error) is what plain seeks,
// reads and writes on the descriptor give. It caches nothing; the caches are platforms in front
// of it (platform/read_cache_platform.h, platform/write_back_platform.h).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform.h"

namespace qv {

class PosixPlatform final : public Platform {
 public:
  PosixPlatform();
  ~PosixPlatform() override;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

  void console_write(const char* text, std::size_t length) override;
  int open_text(const char* name) override;
  int text_getc(int stream) override;
  void close_text(int stream) override;
  int open_existing(const char* name) override;
  int open_read_only(const char* name) override;
  int create_truncate(const char* name) override;
  int create_new(const char* name) override;
  int open_no_follow(const char* name) override;
  bool is_symbolic_link(const char* name) override;
  bool owner_of(const char* name, FileOwner& owner) override;
  bool set_owner(int handle, const FileOwner& owner) override;
  bool seek(int handle, std::uint32_t position) override;
  long read(int handle, void* buffer, std::size_t count) override;
  long write(int handle, const void* buffer, std::size_t count) override;
  bool close(int handle) override;
  long long file_size(int handle) override;
  bool sync(int handle) override;
  bool remove(const char* name) override;
  bool rename(const char* from, const char* to) override;
  // A regular file's identity as recorded at its open; others ask the system.
  bool identify(int handle, FileIdentity& identity) override;
  bool reserve(int handle, std::uint64_t position, std::uint64_t length) override;
  void release_reserved(int handle, std::uint64_t position, std::uint64_t length) override;
  // errno of the last call that failed (Platform::last_error).
  int last_error() override { return last_error_; }
  void error_write(const char* text, std::size_t length) override;
  bool current_directory(char* buffer, std::size_t size) override;
  RunLock lock_run(const char* name) override;
  bool lock_held_elsewhere(const char* name) override;
  RunLock lock_shared(const char* name) override;
  void unlock_shared() override;
  void* allocate(std::size_t size) override;
  void release(void* block) override;
  [[noreturn]] void exit(int status) override;

 private:
  struct Files;  // the handles' positions and identities; defined in the .cc alone

  int track_open(int fd);
  // Keeps errno as the reason of the call that failed and gives back `result`.
  template <typename T>
  T kept_failure(T result);

  // One thread per platform (each index worker has its own): a plain value.
  int last_error_ = 0;

  int run_lock_ = -1;     // the descriptor that holds the run's lock, kept open to the end
  int shared_lock_ = -1;  // the descriptor that holds lock_shared's lock

  static constexpr int kMaxStreams = 4;
  void* streams_[kMaxStreams] = {};  // FILE*, kept opaque so that only the .cc sees <cstdio>
  std::unique_ptr<Files> files_;
};

// For the programs around the engine that write files through descriptors of their own (the
// backup's copies, the salvage's output directory). descriptor_owner gives the owner of the
// regular file open on `fd`; give_descriptor_owner gives that file an owner: the owner and group
// first (a change of owner may clear permission bits), then the 9 permission bits, never set-ID
// or sticky bits. Both return false when the system refuses (errno says why).
// is_symbolic_link_path tells whether `path` itself is a symbolic link (it is not followed).
bool descriptor_owner(int fd, FileOwner& owner);
bool give_descriptor_owner(int fd, const FileOwner& owner);
bool is_symbolic_link_path(const char* path);

// Prepares the process of a run that changes files. SIGPIPE is ignored, so a closed standard
// output makes console writes fail (silently: console_write reports nothing) instead of ending
// the run part-way. SIGINT and SIGTERM end the program at once, as a crash would, after writing
// `interrupted_line` to standard error, with exit status 128 + the signal's number. The line
// must live until the program ends.
void prepare_run_process(const char* interrupted_line);

}  // namespace qv
