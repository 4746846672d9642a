// cli/backup.cc: the files of a run, and their copy. The names come from the plan of the
// parameter file that the rebuild reads too (param/parameter_plan.h), so the copy holds exactly
// the files the run will open, remove or re-create. Copies are written with POSIX calls directly:
// this is the program around the engine, and nothing of it goes through the engine's platform.
// A copy is a new file (O_EXCL, O_NOFOLLOW: never written through a symbolic link), mode 0600
// until it is given the owner, group and permission bits of its original, before its first byte.
#include "cli/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/engine.h"
#include "param/parameter_plan.h"
#include "platform/posix_platform.h"

namespace qv {

namespace {

// The engine's blocks go back to the heap when the walk ends. The reader needs the file table
// only (for the file numbers it claims), no node pool.
struct ScratchEngine {
  PosixPlatform os;
  Engine e{os};
  ~ScratchEngine() { stop_engine(e); }
};

// Where the copy of `name` goes: under `directory`, with the same relative path (a name given
// from the root keeps its path below the directory too).
std::string copy_name(const std::string& directory, const std::string& name) {
  std::size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  return directory + "/" + name.substr(skip);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool make_directories(const std::string& path) {
  if (path.empty() || exists(path)) return true;
  if (!make_directories(parent_of(path))) return false;
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool is_link(const std::string& path) { return is_symbolic_link_path(path.c_str()); }

// Gives the copy on `out` the owner, group and permission bits of the original on `in`. False
// when any of it is refused.
bool give_owner(int in, int out) {
  FileOwner owner;
  return descriptor_owner(in, owner) && give_descriptor_owner(out, owner);
}

// Copies `from` to the new file `to` and syncs it. False with `why` set on any failure. A copy
// that cannot be given its original's owner is made all the same, and a line for standard error
// says so in `notes`.
bool copy_file(const std::string& from, const std::string& to, std::string& why,
               std::uint64_t& bytes, std::vector<std::string>& notes) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = "cannot read " + from + ": " + std::strerror(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    why = is_link(to) ? to + " is a symbolic link, and no copy is written through one"
                      : "cannot create " + to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  if (!give_owner(in, out)) {
    const int refused = errno;
    notes.push_back("the copy " + to + " could not be given the owner, group and mode of " + from +
                    " (" + std::strerror(refused) +
                    "); it stays readable and writable by this run's user alone");
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "cannot read " + from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  if (ok && ::fsync(out) != 0) {
    why = "cannot sync " + to + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    why = "cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

std::vector<std::string> files_a_run_may_change(const char* parameter_file) {
  std::vector<std::string> names;
  const auto add = [&](const char* name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  ScratchEngine scratch;
  Engine& e = scratch.e;
  const int id = e.os.open_text(parameter_file);
  if (id < 0) return names;
  ParameterStream s{e.os, id};
  ParameterTables r;
  ParameterPlan plan;
  ParameterPlanReader reader(e, r, s, plan);
  if (reader.read_start_line() == kOk &&
      start_engine(e, plan.file_numbers(), plan.start.node_sectors) == kOk) {
    // The lines as the run reads them, up to the first it refuses: a refused data file line
    // names no file; the index lines read before a refused one do.
    reader.read_remaining_lines();
    for (const DataFileGroup& group : plan.groups) {
      if (group.line_failed) break;
      add(group.data.data_file_name);
      for (const IndexJob& job : group.indexes.jobs) add(job.index.index_file_name);
    }
  }
  e.os.close_text(id);
  return names;
}

bool back_up(const std::vector<std::string>& names, const std::string& directory,
             std::string& message, std::vector<std::string>& notes) {
  std::vector<std::string> present;
  for (const std::string& name : names) {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) present.push_back(name);
  }
  for (const std::string& name : present) {
    const std::string to = copy_name(directory, name);
    if (is_link(to)) {
      message = "the backup directory " + directory + " holds a symbolic link at " + name +
                ", and no copy is written through one; nothing was copied and nothing changed "
                "(name a new or empty directory)";
      return false;
    }
    if (exists(to)) {
      message = "the backup directory " + directory + " already holds " + name +
                "; nothing was copied and nothing changed (name a new or empty directory)";
      return false;
    }
  }
  std::uint64_t bytes = 0;
  std::vector<std::string> directories;
  for (const std::string& name : present) {
    const std::string to = copy_name(directory, name);
    if (!make_directories(parent_of(to))) {
      message = "cannot make the backup directory " + parent_of(to) + ": " + std::strerror(errno);
      return false;
    }
    std::string why;
    if (!copy_file(name, to, why, bytes, notes)) {
      message = "the backup failed (" + why + "); nothing changed";
      return false;
    }
    if (std::find(directories.begin(), directories.end(), parent_of(to)) == directories.end()) {
      directories.push_back(parent_of(to));
    }
  }
  if (!make_directories(directory)) {
    message = "cannot make the backup directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  directories.push_back(directory);
  for (const std::string& d : directories) {
    if (!sync_directory(d)) {
      message = "cannot sync the backup directory " + d + ": " + std::strerror(errno) +
                "; nothing changed";
      return false;
    }
  }
  message = "copied " + std::to_string(present.size()) +
            (present.size() == 1 ? " file (" : " files (") + std::to_string(bytes) +
            " bytes) into " + directory + ", synced, before the run";
  return true;
}

}  // namespace qv
