// rebuild/accept_value.h: correction of a header field to the parameter file's value, with the
// confirmation hook. The hook allows every change and prints nothing in this system; the label
// names the field for it.
#pragma once

#include <cstdint>

namespace qv {

// 1 when the field already holds the value; otherwise stores the value and returns 0.
std::int16_t accept_value(std::uint16_t& field, std::uint16_t value, const char* label);
std::int16_t accept_value(std::int16_t& field, std::int16_t value, const char* label);
// The 8-bit form: the field agrees when it holds the low 8 bits of the value; otherwise those
// bits are stored.
std::int16_t accept_value_8(std::uint8_t& field, std::int16_t value, const char* label);
// Allows the change: returns 1, prints nothing, asks nobody.
std::int16_t confirm_change(std::int32_t present, std::int32_t value, const char* label);

}  // namespace qv
