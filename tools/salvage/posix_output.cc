// tools/salvage/posix_output.cc: files of the output directory through POSIX calls. This is the
// salvage's one contact with the operating system for writing; it reads nothing of the input.
#include "tools/salvage/posix_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_platform.h"

namespace qv::salvage {

namespace {
bool is_link(const std::string& path) { return is_symbolic_link_path(path.c_str()); }

// O_EXCL makes open fail with EEXIST when anything stands at the path, a dangling link included,
// so a descriptor from here belongs to a file this call made. On failure errno is left for create,
// which tests it for EEXIST.
int create_new(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// stat follows links, so a link and its target give the same device and inode pair. output_is_safe
// relies on this to recognise an input file reached by another path.
std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

// Trailing slashes go, but "/" itself stays. prepare cuts the path at its last slash to find the
// parent, and "a/b/" would give the directory itself instead of "a/". A path that does not exist
// yet is accepted here.
PosixOutputDirectory::PosixOutputDirectory(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    error_ = "not a directory";
    return;
  }
  ok_ = true;
}

bool PosixOutputDirectory::prepare() {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) return true;
  // Only a missing path is created. After any other stat failure mkdir is not tried, so errno
  // still holds stat's reason for failed().
  if (errno != ENOENT || ::mkdir(path_.c_str(), 0777) != 0) return failed();
  // The new directory's own name must survive too.
  const std::string::size_type slash = path_.rfind('/');
  // The slash is kept so that a directory under the root works: "/b" gives "/", "a/b" gives "a/",
  // and a bare "b" gives ".".
  const std::string parent = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return true;
}

PosixOutputDirectory::~PosixOutputDirectory() {
  while (!partial_.empty()) abandon(partial_.begin()->first);
}

// Call it straight after the failing call, before another one can change errno.
bool PosixOutputDirectory::failed() {
  error_ = std::strerror(errno);
  return false;
}

std::optional<FileIdentity> PosixOutputDirectory::directory_identity() {
  return identity_at(path_);
}

std::optional<FileIdentity> PosixOutputDirectory::identity_of(const std::string& name) {
  return identity_at(path_of(name));
}

// lstat looks at the name itself, so a link whose target is gone still counts as present.
bool PosixOutputDirectory::exists(const std::string& name) {
  struct stat st;
  return ::lstat(path_of(name).c_str(), &st) == 0;
}

// Without following a link and without waiting on a FIFO: only a regular file is read.
std::optional<std::string> PosixOutputDirectory::read_small(const std::string& name,
                                                            std::size_t limit) {
  const int fd = ::open(path_of(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes(limit + 1, '\0');  // one byte more than allowed tells a longer file
    std::size_t got = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n > 0) got += static_cast<std::size_t>(n);
    } while ((n > 0 && got < bytes.size()) || (n < 0 && errno == EINTR));
    // With a limit of 4 the buffer holds 5 bytes: a 4-byte file ends in a read of 0 and is
    // returned, while a fifth byte ends the loop with n above 0 and a read error leaves n at -1,
    // both giving no text.
    if (n == 0) text = bytes.substr(0, got);  // its end, within the limit
  }
  ::close(fd);
  return text;
}

std::optional<FileIdentity> PosixOutputDirectory::identity_of_directory(const std::string& path) {
  return identity_at(path);
}

int PosixOutputDirectory::create(const std::string& name) {
  const std::string partial = path_of(name) + kPartialSuffix;
  for (const std::string& path : {path_of(name), partial}) {
    if (is_link(path)) {
      error_ = path + " is a symbolic link, and no file is written through one";
      return -1;
    }
  }
  int fd = create_new(partial);
  // A partial file of an interrupted salvage is removed, never truncated: it could be a hard
  // link to a file elsewhere. What stands there after the removal is refused.
  if (fd < 0 && errno == EEXIST && !is_link(partial) && ::unlink(partial.c_str()) == 0) {
    fd = create_new(partial);
  }
  if (fd < 0) {
    if (is_link(partial)) {
      error_ = partial + " is a symbolic link, and no file is written through one";
      return -1;
    }
    return failed(), -1;
  }
  // The descriptor doubles as the id that the other methods take.
  partial_[fd] = Partial{name, fd};
  return fd;
}

bool PosixOutputDirectory::set_owner(int id, const FileOwner& owner) {
  return partial_.count(id) != 0 && give_descriptor_owner(id, owner);
}

bool PosixOutputDirectory::write(int id, std::uint64_t position, const std::uint8_t* bytes,
                                 std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::pwrite(id, bytes, count, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied for failed() to describe.
      if (n == 0) errno = ENOSPC;
      return failed();
    }
    // A short write is continued: if 4 of 10 bytes at position 100 are taken, 6 remain for
    // position 104.
    bytes += n;
    count -= static_cast<std::size_t>(n);
    position += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool PosixOutputDirectory::commit(int id) {
  const auto it = partial_.find(id);
  if (it == partial_.end()) return false;
  // Copied, because the entry that holds the name is erased before the rename.
  const std::string name = it->second.name;
  const std::string partial = path_of(name) + kPartialSuffix;
  const bool synced = ::fsync(id) == 0 || failed();
  const bool closed = ::close(id) == 0 || failed();
  // The id is spent whether or not the commit succeeds. The closed number may be handed out again,
  // and an entry left here would let the destructor close a descriptor that is no longer this
  // file's.
  partial_.erase(it);
  if (synced && closed && ::rename(partial.c_str(), path_of(name).c_str()) == 0) return true;
  // A failed sync or close has already stored its reason, so only the rename's is recorded here,
  // before unlink can change errno.
  if (synced && closed) failed();
  ::unlink(partial.c_str());
  return false;
}

void PosixOutputDirectory::abandon(int id) {
  const auto it = partial_.find(id);
  if (it == partial_.end()) return;
  ::close(id);
  ::unlink((path_of(it->second.name) + kPartialSuffix).c_str());
  // Erased last, since the unlink above still reads the name from the entry.
  partial_.erase(it);
}

bool PosixOutputDirectory::remove(const std::string& name) {
  // A name already absent counts as removed, so a removal can be repeated.
  if (::unlink(path_of(name).c_str()) == 0 || errno == ENOENT) return true;
  return failed();
}

// Renames and removals change the directory, not the files, so they need a sync of their own.
// run_salvage calls this before it copies the parameter file.
bool PosixOutputDirectory::sync() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed();
  const bool synced = ::fsync(fd) == 0 || failed();
  ::close(fd);
  return synced;
}

}  // namespace qv::salvage
