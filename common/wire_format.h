/*
 * Reads and writes 16- and 32-bit integers as little-endian bytes, one byte at a time, so neither
 * the host's byte order nor the pointer's alignment matters.
 */
#pragma once
// Little-endian field access on byte buffers whose length was checked first.
#include <cstdint>
#include <cstring>

namespace norix {

inline uint32_t loadU32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t loadI32(const uint8_t* p) { return static_cast<int32_t>(loadU32(p)); }
inline uint16_t loadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void storeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void storeI32(uint8_t* p, int32_t v) { storeU32(p, static_cast<uint32_t>(v)); }
inline void storeU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace norix
