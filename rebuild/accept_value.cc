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
  // The stored byte counts as a signed 8-bit number: 0xFF equals a value of -1, not 255.
  const std::int16_t present = static_cast<std::int8_t>(field);
  if (present == value) return 1;
  (void)confirm_change(present, value, label);
  field = static_cast<std::uint8_t>(value);
  return 0;
}

}  // namespace qv
