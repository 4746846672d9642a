// files/posix_platform.cc: the only file of the product that includes operating-system headers.
// Console output goes through stdout (flushed before exit); engine files through file descriptors.
#include "files/posix_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv {

// Two kinds of handle are given out here and must not be mixed: a text stream is an index into
// streams_, which the text methods check, while an engine file is a raw descriptor passed straight
// to the system call. Reads and writes start at the descriptor's own offset, so seek decides where
// the next one lands. The destructor closes text streams still open; descriptors stay the caller's
// to close.
PosixPlatform::~PosixPlatform() {
  for (void*& s : streams_) {
    if (s != nullptr) std::fclose(static_cast<std::FILE*>(s));
    s = nullptr;
  }
  std::fflush(stdout);
}

void PosixPlatform::console_write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
}

// The lowest free slot becomes the stream number, so a number is reused after close_text. With all
// slots taken the result is -1 and the file is not tried.
int PosixPlatform::open_text(const char* name) {
  for (int i = 0; i < kMaxStreams; ++i) {
    if (streams_[i] == nullptr) {
      std::FILE* f = std::fopen(name, "r");
      if (f == nullptr) return -1;
      streams_[i] = f;
      return i;
    }
  }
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

int PosixPlatform::open_existing(const char* name) {
  int fd;
  do fd = ::open(name, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : fd;
}

int PosixPlatform::open_read_only(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : fd;
}

int PosixPlatform::create_truncate(const char* name) {
  int fd;
  // The permission bits apply only when the file is new; an existing one is emptied and keeps its
  // own.
  do fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : fd;
}

bool PosixPlatform::seek(int handle, std::uint32_t position) {
  // 0x7FFFFFFF is the last position accepted. A difference that wrapped below zero, such as 3 - 6
  // = 0xFFFFFFFD, is refused here before lseek.
  if (position >= 0x80000000u) return false;
  return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

long PosixPlatform::read(int handle, void* buffer, std::size_t count) {
  // A short read from a regular file means the end of the file; loop only over interruptions
  // and partial transfers so that the caller sees "all" or "fewer than asked".
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already moved outrank the error: a failure after 100 of 512 returns 100, and -1
      // means that none arrived.
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

long PosixPlatform::write(int handle, const void* buffer, std::size_t count) {
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    // Without this, a write that keeps accepting nothing would loop forever; the caller gets the
    // short count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

bool PosixPlatform::close(int handle) { return ::close(handle) == 0; }

long long PosixPlatform::file_size(int handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool PosixPlatform::sync(int handle) { return ::fsync(handle) == 0; }

bool PosixPlatform::remove(const char* name) { return ::unlink(name) == 0; }

// malloc(0) may return null, which a caller could not tell from exhausted memory, so one byte is
// requested.
void* PosixPlatform::allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void PosixPlatform::release(void* block) { std::free(block); }

void PosixPlatform::exit(int status) {
  std::fflush(stdout);
  // _Exit runs no destructors or atexit handlers, so the flush must come first or buffered console
  // text could be lost.
  std::_Exit(status);
}

}  // namespace qv
