#pragma once
// Little- and big-endian values at any address, byte by byte: how the loader
// reads and writes fields of records that need not be aligned.
#include "types.h"

// Unsigned little-endian value of 1, 2, 4 or 8 bytes; no alignment needed.
inline uint64_t load_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}

constexpr void store_le(uint8_t* p, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    p[i] = uint8_t(v);
}

inline uint32_t load_le32(const uint8_t* p) { return uint32_t(load_le(p, 4)); }
constexpr void store_le64(uint8_t* p, uint64_t v) { store_le(p, v, 8); }

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
