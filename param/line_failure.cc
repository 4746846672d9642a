// param/line_failure.cc: making a refused line's value.
#include "param/line_failure.h"

namespace qv {

LineFailure refuse_line(Engine& e, Status code, std::int16_t file) {
  return LineFailure{set_parameter_error(e, code, file), file};
}

}  // namespace qv
