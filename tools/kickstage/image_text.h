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

// Text from a file for a terminal: bytes outside printable ASCII, and the
// backslash, as \xNN.
inline std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace kickstage
