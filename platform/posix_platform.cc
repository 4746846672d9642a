// platform/posix_platform.cc: the operating system's calls for files, console, locks and signals
// (the block store and the page prefault reach it only for their memory). Console output goes
// through stdout, flushed after every write; engine files through file descriptors; the run lock is
// a flock on the parameter file; the signal set-up of a run is at the end.
//
// Engine files. The position of each handle on a regular file is kept here, so a seek only
// records it, and reads and writes are pread and pwrite there, repeated until every byte, the end
// of the file or an error. Nothing is cached: the read caches are a platform of their own in front
// of this one (platform/read_cache_platform.h). A regular file's identity is recorded at its open,
// so identify needs no system call for it; other descriptors (pipes, devices, directories, those
// beyond the table) keep the operating system's own positions and calls.
#include "platform/posix_platform.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {
namespace {

constexpr std::uint32_t kFirstRefusedPosition = 0x80000000u;
constexpr int kMaxHandles = 1024;  // descriptors below this are followed

// The outcome of a full transfer: the bytes moved, and whether it ended on an error rather than
// at the end of the file.
struct Moved {
  std::size_t bytes;
  bool error;
};

// As a plain read or write reports it: the bytes moved, or -1 when an error came first.
long as_result(Moved m) { return m.error && m.bytes == 0 ? -1 : static_cast<long>(m.bytes); }

// One call of `step(done)` after another (a read or write of the bytes from `done` on) until
// `count` bytes, the end of the file (0) or an error; interruptions are retried. A regular file
// moves fewer bytes only at its end.
template <typename Step>
Moved repeat(std::size_t count, const Step& step) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, true};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, false};
}

Moved pread_full(int fd, void* buffer, std::size_t count, std::uint64_t position) {
  auto* p = static_cast<char*>(buffer);
  return repeat(count, [&](std::size_t done) {
    return ::pread(fd, p + done, count - done, static_cast<off_t>(position + done));
  });
}

Moved pwrite_full(int fd, const void* buffer, std::size_t count, std::uint64_t position) {
  const auto* p = static_cast<const char*>(buffer);
  return repeat(count, [&](std::size_t done) {
    return ::pwrite(fd, p + done, count - done, static_cast<off_t>(position + done));
  });
}

// Reads and writes at the descriptor's own position, for descriptors not followed here.
Moved plain_read(int handle, void* buffer, std::size_t count) {
  auto* p = static_cast<char*>(buffer);
  return repeat(count, [&](std::size_t done) { return ::read(handle, p + done, count - done); });
}

Moved plain_write(int handle, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  return repeat(count, [&](std::size_t done) { return ::write(handle, p + done, count - done); });
}

// A read or write as the engine sees it (the bytes moved, or -1); one that moved fewer bytes
// than asked keeps its reason in `last_error`: errno after an error, 0 at the end of the file.
long settled(Moved moved, std::size_t count, int& last_error) {
  if (moved.bytes < count) last_error = moved.error ? errno : 0;
  return as_result(moved);
}

}  // namespace

const OsErrors& os_errors() {
  static constexpr OsErrors kErrors{ENOENT, EEXIST, ELOOP, EIO, ENOSPC, ENOMEM, EACCES};
  return kErrors;
}

template <typename T>
T PosixPlatform::kept_failure(T result) {
  last_error_ = errno;
  return result;
}

struct PosixPlatform::Files {
  struct Handle {
    bool followed = false;  // a regular file: the position is kept here
    std::uint64_t position = 0;
    FileIdentity id;
  };
  Handle handles[kMaxHandles];

  bool followed(int handle) const {
    return handle >= 0 && handle < kMaxHandles && handles[handle].followed;
  }
};

PosixPlatform::PosixPlatform() : files_(new (std::nothrow) Files) {}

PosixPlatform::~PosixPlatform() {
  if (run_lock_ >= 0) ::close(run_lock_);
  unlock_shared();
  for (void*& s : streams_) {
    if (s != nullptr) std::fclose(static_cast<std::FILE*>(s));
    s = nullptr;
  }
  std::fflush(stdout);
}

// Flushed after every write, so that a reader of a pipe or a log sees each line and progress
// mark as it is printed. A failed write (a closed pipe, a full disk) is not reported: the run
// goes on, and its files do not depend on its output.
void PosixPlatform::console_write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void PosixPlatform::error_write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

bool PosixPlatform::current_directory(char* buffer, std::size_t size) {
  return size > 0 && ::getcwd(buffer, size) != nullptr;
}

namespace {
// flock, not fcntl: its lock belongs to the open file, so it needs no write permission, and it
// conflicts with a second open of the same file in this process as in any other. Opens `name`
// and takes the lock `operation` (LOCK_EX or LOCK_SH) on a descriptor of its own, left in `fd`.
Platform::RunLock take_flock(const char* name, int operation, int& fd) {
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Platform::RunLock::kUnavailable;
  int rc;
  do rc = ::flock(fd, operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return Platform::RunLock::kTaken;
  const bool busy = errno == EWOULDBLOCK;
  ::close(fd);
  fd = -1;
  return busy ? Platform::RunLock::kBusy : Platform::RunLock::kUnavailable;
}
}  // namespace

Platform::RunLock PosixPlatform::lock_run(const char* name) {
  int fd;
  const RunLock outcome = take_flock(name, LOCK_EX, fd);
  if (outcome != RunLock::kTaken) return outcome;
  if (run_lock_ >= 0) ::close(run_lock_);
  run_lock_ = fd;
  return RunLock::kTaken;
}

bool PosixPlatform::lock_held_elsewhere(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also gives back the shared lock, if one was taken
  return held;
}

// A shared lock beside lock_run's exclusive one: the two conflict whichever process (this one
// too) asks, and the checker's lock_held_elsewhere, which asks for a shared one, passes.
Platform::RunLock PosixPlatform::lock_shared(const char* name) {
  int fd;
  const RunLock outcome = take_flock(name, LOCK_SH, fd);
  if (outcome != RunLock::kTaken) return outcome;
  unlock_shared();
  shared_lock_ = fd;
  return RunLock::kTaken;
}

void PosixPlatform::unlock_shared() {
  if (shared_lock_ >= 0) ::close(shared_lock_);  // closing the descriptor gives the lock back
  shared_lock_ = -1;
}

int PosixPlatform::open_text(const char* name) {
  for (int i = 0; i < kMaxStreams; ++i) {
    if (streams_[i] == nullptr) {
      std::FILE* f = std::fopen(name, "r");
      if (f == nullptr) return kept_failure(-1);
      streams_[i] = f;
      return i;
    }
  }
  last_error_ = 0;  // every stream is taken: the platform's own limit
  return -1;
}

int PosixPlatform::text_getc(int stream) {
  if (stream < 0 || stream >= kMaxStreams || streams_[stream] == nullptr) return -1;
  const int c = std::fgetc(static_cast<std::FILE*>(streams_[stream]));
  return c == EOF ? -1 : c;
}

void PosixPlatform::close_text(int stream) {
  if (stream < 0 || stream >= kMaxStreams || streams_[stream] == nullptr) return;
  std::fclose(static_cast<std::FILE*>(streams_[stream]));
  streams_[stream] = nullptr;
}

// Follows a descriptor just opened: a regular file below the table's end gets its position
// kept here, and its identity recorded.
int PosixPlatform::track_open(int fd) {
  if (fd < 0) return kept_failure(-1);
  if (files_ == nullptr || fd >= kMaxHandles) return fd;
  Files::Handle& h = files_->handles[fd];
  h = Files::Handle{};
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    h.followed = true;
    h.id.device = static_cast<std::uint64_t>(st.st_dev);
    h.id.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  return fd;
}

int PosixPlatform::open_existing(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd);
}

int PosixPlatform::open_read_only(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd);
}

int PosixPlatform::create_truncate(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  return track_open(fd);
}

// O_EXCL refuses whatever stands at the name, a symbolic link included (dangling or not), and
// O_NOFOLLOW says the same of a link once more.
int PosixPlatform::create_new(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  return track_open(fd);
}

int PosixPlatform::open_no_follow(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return track_open(fd);
}

namespace {

FileOwner owner_from(const struct stat& st) {
  return FileOwner{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
                   static_cast<std::uint32_t>(st.st_mode & 0777)};
}

}  // namespace

bool is_symbolic_link_path(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool descriptor_owner(int fd, FileOwner& owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  owner = owner_from(st);
  return true;
}

bool give_descriptor_owner(int fd, const FileOwner& owner) {
  int rc;
  do rc = ::fchown(fd, static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  do rc = ::fchmod(fd, static_cast<mode_t>(owner.permissions & 0777));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool PosixPlatform::is_symbolic_link(const char* name) { return is_symbolic_link_path(name); }

bool PosixPlatform::owner_of(const char* name, FileOwner& owner) {
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  owner = owner_from(st);
  return true;
}

bool PosixPlatform::set_owner(int handle, const FileOwner& owner) {
  return give_descriptor_owner(handle, owner) || kept_failure(false);
}

bool PosixPlatform::seek(int handle, std::uint32_t position) {
  if (position >= kFirstRefusedPosition) {
    last_error_ = 0;  // no position of an engine file
    return false;
  }
  // A regular file accepts every position below the limit, also beyond its end.
  if (files_ != nullptr && files_->followed(handle)) {
    files_->handles[handle].position = position;
    return true;
  }
  return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position) ||
         kept_failure(false);
}

long PosixPlatform::read(int handle, void* buffer, std::size_t count) {
  // A short read from a regular file means the end of the file; the caller sees "all" or
  // "fewer than asked", and -1 only when an error came before any byte.
  if (files_ == nullptr || !files_->followed(handle)) {
    return settled(plain_read(handle, buffer, count), count, last_error_);
  }
  if (count == 0) return 0;
  Files::Handle& h = files_->handles[handle];
  const long moved = settled(pread_full(handle, buffer, count, h.position), count, last_error_);
  if (moved > 0) h.position += static_cast<std::uint64_t>(moved);
  return moved;
}

long PosixPlatform::write(int handle, const void* buffer, std::size_t count) {
  if (files_ == nullptr || !files_->followed(handle)) {
    return settled(plain_write(handle, buffer, count), count, last_error_);
  }
  if (count == 0) return 0;
  Files::Handle& h = files_->handles[handle];
  const long moved = settled(pwrite_full(handle, buffer, count, h.position), count, last_error_);
  if (moved > 0) h.position += static_cast<std::uint64_t>(moved);
  return moved;
}

bool PosixPlatform::close(int handle) {
  if (files_ != nullptr && files_->followed(handle)) files_->handles[handle] = Files::Handle{};
  // The descriptor is released even when close reports an error.
  return ::close(handle) == 0 || kept_failure(false);
}

long long PosixPlatform::file_size(int handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return kept_failure(-1LL);
  return static_cast<long long>(st.st_size);
}

bool PosixPlatform::sync(int handle) { return ::fsync(handle) == 0 || kept_failure(false); }

bool PosixPlatform::remove(const char* name) { return ::unlink(name) == 0 || kept_failure(false); }

bool PosixPlatform::rename(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool PosixPlatform::identify(int handle, FileIdentity& identity) {
  if (files_ != nullptr && files_->followed(handle)) {
    identity = files_->handles[handle].id;
    return true;
  }
  struct stat st;
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

// Space without a change of size: the file's bytes and its size stay as they are, and a later
// write inside the range needs no new blocks. File systems that cannot (EOPNOTSUPP) say false.
bool PosixPlatform::reserve(int handle, std::uint64_t position, std::uint64_t length) {
  if (length == 0) return true;
#ifndef __linux__
  (void)handle;
  (void)position;
  return false;  // no reservation that keeps the size: writes that extend a file go through
#else
  int rc;
  do rc = ::fallocate(handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(position),
                      static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
#endif
}

void PosixPlatform::release_reserved(int handle, std::uint64_t position, std::uint64_t length) {
  if (length == 0) return;
#ifndef __linux__
  (void)handle;
  (void)position;
#else
  // A file cut to the size it has keeps every byte and loses the blocks reserved past its end.
  // Elsewhere (the end has moved on) a punched hole past the end does the same where the file
  // system takes one.
  struct stat st;
  if (::fstat(handle, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == position) {
    int rc;
    do rc = ::ftruncate(handle, static_cast<off_t>(position));
    while (rc != 0 && errno == EINTR);
    return;
  }
  (void)::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(position), static_cast<off_t>(length));
#endif
}

void* PosixPlatform::allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  return block != nullptr ? block : kept_failure<void*>(nullptr);
}

void PosixPlatform::release(void* block) { std::free(block); }

void PosixPlatform::exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

namespace {

const char* interrupted_text = nullptr;
std::size_t interrupted_length = 0;

// Only async-signal-safe calls: the line, then the end, with nothing flushed or written back.
extern "C" void end_interrupted_run(int signal_number) {
  if (interrupted_text != nullptr) {
    std::size_t done = 0;
    while (done < interrupted_length) {
      const ssize_t n = ::write(2, interrupted_text + done, interrupted_length - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::_exit(128 + signal_number);
}

}  // namespace

void prepare_run_process(const char* interrupted_line) {
  interrupted_text = interrupted_line;
  interrupted_length = interrupted_line != nullptr ? std::strlen(interrupted_line) : 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction end {};
  end.sa_handler = end_interrupted_run;
  sigemptyset(&end.sa_mask);
  sigaddset(&end.sa_mask, SIGINT);
  sigaddset(&end.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &end, nullptr);
  ::sigaction(SIGTERM, &end, nullptr);
}

}  // namespace qv
