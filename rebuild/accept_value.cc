// rebuild/accept_value.cc: a header field takes the parameter file's value. The confirmation
// hook allows every change; it prints nothing and asks nobody, so a rebuild runs unattended.
#include "rebuild/accept_value.h"

namespace qv {

std::int16_t confirm_change(std::int32_t, std::int32_t, const char*) { return 1; }

std::int16_t accept_value(std::uint16_t& field, std::uint16_t value, const char* label) {
  if (field == value) return 1;
  // The hook always allows the change; its answer is not consulted further.
  (void)confirm_change(field, value, label);
  field = value;
  return 0;
}

std::int16_t accept_value(std::int16_t& field, std::int16_t value, const char* label) {
  if (field == value) return 1;
  (void)confirm_change(field, value, label);
  field = value;
  return 0;
}

std::int16_t accept_value_8(std::uint8_t& field, std::int16_t value, const char* label) {
  // The field holds one byte, and a changed field receives the value's low 8 bits; so a field
  // that holds exactly those bits agrees (0xFF with -1 and with 255 alike). Compared any other
  // way, a value outside -128 to 127 would never agree with what was stored for it, and the
  // index would be re-created on every run.
  const auto low_byte = static_cast<std::uint8_t>(value);
  if (field == low_byte) return 1;
  (void)confirm_change(static_cast<std::int8_t>(field), value, label);
  field = low_byte;
  return 0;
}

}  // namespace qv
