// param/line_failure.h: what a parameter line reader refused, as the value it returns.
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// A line's outcome: code 0 when it was accepted, otherwise the code of its refusal and the file
// number its report names (the data file number as held, the key position, the key number or
// the expected member number, as each reader says).
struct LineFailure {
  Status code = kOk;
  std::int16_t file = 0;

  bool failed() const { return code != kOk; }
};

// The one place a refusal is made: it is also left in the engine's parameter_error and
// parameter_error_file registers, as the engine keeps every refusal.
LineFailure refuse_line(Engine& e, Status code, std::int16_t file);

}  // namespace qv
