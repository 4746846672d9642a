// tools/salvage/output.h: where the salvage writes, and the only place it writes: new files in
// the output directory. Each file is written in full under a name of its own, synced, and only
// then put in place under its real name, so that a failed or interrupted salvage never leaves a
// half-written file under the name of a complete one. A file is created readable and writable
// by the salvage's user alone and given the owner of its input before any byte is written; it is
// never created, written or put in place through a symbolic link. The POSIX directory is
// posix_output.h; tests and the fuzz target use the in-memory one (memory_output.h).
//
// A file being written is NAME.partial until it is committed: both names are the salvage's, and
// a file under either that the salvage did not make is never written over (see manifest.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::salvage {

inline constexpr const char* kPartialSuffix = ".partial";

class OutputDirectory {
 public:
  virtual ~OutputDirectory() = default;

  // The directory's path and the path of `name` in it, as reports show them.
  virtual std::string path() const = 0;
  std::string path_of(const std::string& name) const { return path() + "/" + name; }
  // The identity of the directory, and of an entry `name` that exists in it; nullopt when it is
  // absent or cannot be told.
  virtual std::optional<FileIdentity> directory_identity() = 0;
  virtual std::optional<FileIdentity> identity_of(const std::string& name) = 0;
  // Whether the directory holds an entry `name` of any kind (a symbolic link is not followed).
  virtual bool exists(const std::string& name) = 0;
  // The bytes of the regular file `name`; nullopt when it is absent, no regular file, cannot be
  // read or holds more than `limit` bytes.
  virtual std::optional<std::string> read_small(const std::string& name, std::size_t limit) = 0;
  // The identity of any directory by its path (relative to the working directory).
  virtual std::optional<FileIdentity> identity_of_directory(const std::string& path) = 0;
  // Makes the directory ready for writing (creates it when it does not exist yet); called once
  // the salvage has found the output safe. False when it cannot.
  virtual bool prepare() = 0;

  // Starts the file that will be `name` once committed, readable and writable by the salvage's
  // user alone; returns an id >= 0, or -1. Refused (-1, last_error says so) when a symbolic link
  // stands at `name` or where the file is written before it is put in place.
  virtual int create(const std::string& name) = 0;
  // Gives the file being written the owner, group and permission bits of `owner`. False when
  // that cannot be done; the file is written all the same.
  virtual bool set_owner(int id, const FileOwner& owner) = 0;
  // Writes `count` bytes at `position` of the file being written. False when they cannot be.
  virtual bool write(int id, std::uint64_t position, const std::uint8_t* bytes,
                     std::size_t count) = 0;
  // Syncs and closes the file and puts it in place under its name (replacing any file of that
  // name). False when any step fails; then no file of its name is left from this run.
  virtual bool commit(int id) = 0;
  // Drops a file being written.
  virtual void abandon(int id) = 0;
  // Removes `name` from the directory; true when it is absent afterwards.
  virtual bool remove(const std::string& name) = 0;
  // Syncs the directory itself, so that the names put in place survive a crash.
  virtual bool sync() = 0;
  // What the last failure was, for the report ("No space left on device").
  virtual std::string last_error() const = 0;
};

// One output file written front to back through a buffer, with its 64-byte header written last
// (the header says how long the file is). Every failure is kept: the first one makes ok() false,
// and finish() then abandons the file.
class OutputFile {
 public:
  static constexpr std::size_t kBuffer = 1u << 20;

  OutputFile(OutputDirectory& directory, const std::string& name);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t position() const { return position_; }
  // Gives the file the owner, group and permission bits of the input file `input` (as `os` finds
  // them), before any byte of it reaches the directory. When they cannot be given, adds a line
  // for standard error that says so to `warnings`.
  void take_owner_of(Platform& os, const std::string& input, std::vector<std::string>& warnings);
  void append(const std::uint8_t* bytes, std::size_t count);
  void append_repeated(std::uint8_t byte, std::uint64_t count);
  // Writes what is buffered, then `count` bytes at `position` (before the present one), then
  // commits. False when any write or the commit failed.
  bool finish(std::uint64_t position, const std::uint8_t* bytes, std::size_t count);
  bool finish() { return finish(0, nullptr, 0); }

 private:
  bool flush();

  OutputDirectory& directory_;
  std::string name_;
  int id_ = -1;
  bool ok_ = false;
  bool done_ = false;
  std::uint64_t position_ = 0;
  std::uint64_t flushed_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace qv::salvage
