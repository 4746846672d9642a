// rebuild/change_watch.cc: the watch in front of a worker's platform, which it owns.
#include "rebuild/change_watch.h"

#include <utility>

namespace qv {
namespace {

// The worker's platform is made before the watch in front of it, and goes after it.
struct OwnedPlatform {
  std::unique_ptr<Platform> owned;
};

class OwningWatch final : private OwnedPlatform, public ChangeWatch {
 public:
  OwningWatch(std::unique_ptr<Platform> platform, ChangeLog& log)
      : OwnedPlatform{std::move(platform)}, ChangeWatch(*owned, log) {}
};

}  // namespace

std::unique_ptr<Platform> WatchedWorkers::make(std::size_t part, std::size_t whole) {
  std::unique_ptr<Platform> platform = workers_.make(part, whole);
  if (platform == nullptr) return nullptr;
  return std::make_unique<OwningWatch>(std::move(platform), log_);
}

}  // namespace qv
