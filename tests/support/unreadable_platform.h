// tests/support/unreadable_platform.h: a FakePlatform whose files have unreadable sectors, as a
// failing disk has them. A read that touches one fails with -1 and moves nothing, however much
// else it asked for; reads of the sectors around it succeed. Everything else reaches the fake
// unchanged. Test code only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "files/forwarding_platform.h"
#include "tests/support/fake_platform.h"

namespace qv::test {

class UnreadablePlatform final : public ForwardingPlatform {
 public:
  static constexpr std::uint64_t kSector = 512;

  explicit UnreadablePlatform(FakePlatform& fake) : ForwardingPlatform(fake), fake_(fake) {}

  // Makes sector `sector` (bytes 512 * sector to 512 * sector + 511) of `name` unreadable.
  void fail_sector(const std::string& name, std::uint64_t sector) { bad_[name].insert(sector); }
  const std::map<std::string, std::set<std::uint64_t>>& bad_sectors() const { return bad_; }
  int refused_reads = 0;

  long read(int handle, void* buffer, std::size_t count) override {
    const auto it = bad_.find(fake_.name_of(handle));
    if (it != bad_.end() && count > 0) {
      const std::uint64_t from = fake_.position_of(handle);
      const auto hit = it->second.lower_bound(from / kSector);
      if (hit != it->second.end() && *hit * kSector < from + count) {
        ++refused_reads;
        return -1;
      }
    }
    return base().read(handle, buffer, count);
  }

 private:
  FakePlatform& fake_;
  std::map<std::string, std::set<std::uint64_t>> bad_;
};

}  // namespace qv::test
