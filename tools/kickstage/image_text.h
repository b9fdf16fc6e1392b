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

}  // namespace kickstage
