// tools/salvage/posix_output.h: the output directory on a POSIX file system. A file being
// written is "NAME.partial" in the directory, created new (O_EXCL, O_NOFOLLOW; one left by an
// interrupted salvage is removed first), mode 0600 until its owner is given; commit syncs it,
// closes it and renames it to NAME. A symbolic link at either name is refused: nothing is
// written through it, and rename would replace the link, not its target.
#pragma once

#include <map>
#include <string>

#include "tools/salvage/output.h"

namespace qv::salvage {

class PosixOutputDirectory final : public OutputDirectory {
 public:
  // Uses the directory `path`; prepare creates it (one level) when it does not exist. ok() is
  // false when `path` names something that is no directory.
  explicit PosixOutputDirectory(std::string path);
  ~PosixOutputDirectory() override;
  bool ok() const { return ok_; }

  std::string path() const override { return path_; }
  std::optional<FileIdentity> directory_identity() override;
  std::optional<FileIdentity> identity_of(const std::string& name) override;
  bool exists(const std::string& name) override;
  std::optional<std::string> read_small(const std::string& name, std::size_t limit) override;
  std::optional<FileIdentity> identity_of_directory(const std::string& path) override;
  bool prepare() override;
  int create(const std::string& name) override;
  bool set_owner(int id, const FileOwner& owner) override;
  bool write(int id, std::uint64_t position, const std::uint8_t* bytes, std::size_t count) override;
  bool commit(int id) override;
  void abandon(int id) override;
  bool remove(const std::string& name) override;
  bool sync() override;
  std::string last_error() const override { return error_; }

 private:
  bool failed();  // keeps errno's text; returns false

  std::string path_;
  bool ok_ = false;
  std::string error_;
  struct Partial {
    std::string name;
    int fd = -1;
  };
  std::map<int, Partial> partial_;  // by descriptor
};

}  // namespace qv::salvage
