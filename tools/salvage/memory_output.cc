// tools/salvage/memory_output.cc: the in-memory output directory.
#include "tools/salvage/memory_output.h"

#include <algorithm>
#include <cstring>

namespace qv::salvage {

// Ids only count up and are not reused, so one that was committed or abandoned finds nothing
// later. The name stays out of `files` until commit.
int MemoryOutputDirectory::create(const std::string& name) {
  const int id = next_id_++;
  partial_[id] = Partial{name, {}, false, {}};
  return id;
}

bool MemoryOutputDirectory::set_owner(int id, const FileOwner& owner) {
  // Calls are counted before the id is looked up, so a call with an unknown id also moves the
  // count towards the knob.
  ++owners_given;
  const auto it = partial_.find(id);
  if (it == partial_.end()) return false;
  if (fail_set_owner_at != 0 && owners_given == fail_set_owner_at) return false;
  it->second.owned = true;
  it->second.owner = owner;
  return true;
}

bool MemoryOutputDirectory::write(int id, std::uint64_t position, const std::uint8_t* bytes,
                                  std::size_t count) {
  ++writes;
  if (fail_write_at != 0 && writes == fail_write_at) return false;
  const auto it = partial_.find(id);
  if (it == partial_.end()) return false;
  Bytes& b = it->second.bytes;
  // Grows but never shrinks, and fills a gap with zeros: 100 bytes at position 64 make 164 bytes,
  // and 64 bytes written at 0 afterwards leave the size at 164.
  if (b.size() < position + count) b.resize(position + count);
  if (count > 0) std::memcpy(b.data() + position, bytes, count);
  largest_partial = std::max(largest_partial, b.size());
  return true;
}

bool MemoryOutputDirectory::commit(int id) {
  ++commits;
  const auto it = partial_.find(id);
  if (it == partial_.end()) return false;
  Partial p = std::move(it->second);
  // The partial entry goes before the knob is tested, so a failed commit uses up the id and leaves
  // any earlier file of that name as it was.
  partial_.erase(it);
  if (fail_commit_at != 0 && commits == fail_commit_at) return false;
  files[p.name] = std::move(p.bytes);
  if (p.owned) {
    owners[p.name] = p.owner;
  } else {
    // The file replaced may have had an owner, which must not pass to a new one that was given
    // none.
    owners.erase(p.name);
  }
  // Called only once `files` and `owners` agree, since the hook looks at both.
  if (on_change) on_change(*this);
  return true;
}

bool MemoryOutputDirectory::remove(const std::string& name) {
  ++removes;
  if (fail_remove_at != 0 && removes == fail_remove_at) return false;
  // Removing an absent name succeeds, but changes nothing and so does not call the hook.
  if (files.erase(name) != 0 && on_change) on_change(*this);
  return true;
}

std::optional<std::string> MemoryOutputDirectory::read_small(const std::string& name,
                                                             std::size_t limit) {
  const auto it = files.find(name);
  if (it == files.end() || it->second.size() > limit) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

}  // namespace qv::salvage
