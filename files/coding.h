// files/coding.h: fixed-width integers to and from bytes, the byte order in every name.
// Engine files are little-endian; only the record positions and lengths stored inside keys are
// big-endian (most significant byte first).
#pragma once

#include <cstdint>

namespace qv {

// Assembles the value from single bytes, so `p` needs no alignment and the host's own byte order
// doesn't matter: bytes 34 12 give 0x1234. Two bytes must be readable at `p`.
inline std::uint16_t load_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// The narrowing cast keeps just the low 8 bits, so no masking is needed.
inline void store_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::int16_t load_i16_le(const std::uint8_t* p) {
  return static_cast<std::int16_t>(load_u16_le(p));
}
// The cast to unsigned wraps modulo 65536, so -2 becomes 0xFFFE and is stored as FE FF;
// load_i16_le turns it back into -2.
inline void store_i16_le(std::uint8_t* p, std::int16_t v) {
  store_u16_le(p, static_cast<std::uint16_t>(v));
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_u32_le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::int32_t load_i32_le(const std::uint8_t* p) {
  return static_cast<std::int32_t>(load_u32_le(p));
}
inline void store_i32_le(std::uint8_t* p, std::int32_t v) {
  store_u32_le(p, static_cast<std::uint32_t>(v));
}
// The first byte is the high one: 12 34 gives 0x1234, where load_u16_le would give 0x3412.
inline std::uint16_t load_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void store_u16_be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t load_u32_be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
// With the high byte first, comparing stored values byte by byte orders them as numbers: 255 (00
// 00 00 FF) sorts before 256 (00 00 01 00).
inline void store_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace qv
