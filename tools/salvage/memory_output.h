// tools/salvage/memory_output.h: an output directory in memory, for tests and the fuzz target:
// committed files by name (with the owners given to them), the files still being written
// apart, fault knobs that fail the n-th write, commit, removal or owner given (counted from 1,
// 0 = off), and a hook that sees the directory after every change of its committed files (each
// moment a crash could leave behind).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/salvage/output.h"

namespace qv::salvage {

class MemoryOutputDirectory final : public OutputDirectory {
 public:
  using Bytes = std::vector<std::uint8_t>;

  std::map<std::string, Bytes> files;       // committed
  std::map<std::string, FileOwner> owners;  // of committed files that were given one
  int fail_write_at = 0;
  int fail_commit_at = 0;
  int fail_remove_at = 0;
  int fail_set_owner_at = 0;
  int writes = 0;
  int commits = 0;
  int removes = 0;
  int owners_given = 0;
  std::function<void(const MemoryOutputDirectory&)> on_change;
  int syncs = 0;
  std::size_t largest_partial = 0;  // bytes of the longest file being written, for memory checks

  std::string path() const override { return "out"; }
  std::optional<FileIdentity> directory_identity() override { return std::nullopt; }
  std::optional<FileIdentity> identity_of(const std::string&) override { return std::nullopt; }
  bool exists(const std::string& name) override { return files.count(name) != 0; }
  std::optional<std::string> read_small(const std::string& name, std::size_t limit) override;
  std::optional<FileIdentity> identity_of_directory(const std::string&) override {
    return std::nullopt;
  }
  bool prepare() override { return true; }
  int create(const std::string& name) override;
  bool set_owner(int id, const FileOwner& owner) override;
  bool write(int id, std::uint64_t position, const std::uint8_t* bytes, std::size_t count) override;
  bool commit(int id) override;
  void abandon(int id) override { partial_.erase(id); }
  bool remove(const std::string& name) override;
  bool sync() override {
    ++syncs;
    return true;
  }
  std::string last_error() const override { return "write refused"; }
  // Files still being written (neither committed nor abandoned).
  std::size_t partial_count() const { return partial_.size(); }

 private:
  struct Partial {
    std::string name;
    Bytes bytes;
    bool owned = false;
    FileOwner owner;
  };
  std::map<int, Partial> partial_;
  int next_id_ = 0;
};

}  // namespace qv::salvage
