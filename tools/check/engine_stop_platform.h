// tools/check/engine_stop_platform.h: the platform as the engine code sees it inside a tool that
// only reads (the checker, the salvage's reader of the parameter file). Everything passes
// through, but an engine stop (fatal_error ends the program through exit with status 0) ends the
// tool with `status`, "could not run", never with the status of a success. The tools validate
// what they hand to the engine so that no stop is reached; this is the last line should one be
// all the same.
#pragma once

#include <cstdlib>

#include "platform/forwarding_platform.h"

namespace qv::check {

class EngineStopPlatform final : public ForwardingPlatform {
 public:
  EngineStopPlatform(Platform& base, int status) : ForwardingPlatform(base), status_(status) {}
  [[noreturn]] void exit(int /*status*/) override {
    base().exit(status_);
    std::abort();  // Platform::exit never returns; the compiler cannot see that through the call
  }

 private:
  int status_;
};

}  // namespace qv::check
