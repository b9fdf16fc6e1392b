#pragma once
// Numbers in the tool's messages and command lines.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kickstage {

// 0x and lower-case hex digits, no padding.
inline std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

// Bytes as two lower-case hex digits each, no prefix (digests).
inline std::string hex_bytes(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

}  // namespace kickstage
