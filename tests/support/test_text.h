#pragma once
// Texts many tests compare against: the console as the device receives it,
// numbers as the loader prints them, and the list "regions" entry by entry.
#include <cstdint>
#include <cstdio>
#include <string>

#include "boot_modules.h"
#include "ram.h"
#include "region.h"

// What a fatal stop prints behind its message line.
inline const std::string Reboot_prompt =
    "\r\n\x1b[1mKey press reboots...\x1b[m\r\nRebooting.\r\n\r\n";

// The device receives every "\n" as "\r\n".
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// A number in lower-case hex without a prefix, as "%lx" prints it.
inline std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

// Bytes as two lower-case hex digits each, no separators.
inline std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// One line per "regions" entry: range, type, sub-type, flag, name.
inline std::string describe_regions() {
  std::string out;
  char line[160];
  for (const Region* r = regions.begin(); r != regions.end(); ++r) {
    snprintf(line, sizeof line, "[%llx,%llx] %u/%u/%d %s\n", (unsigned long long)r->begin(),
             (unsigned long long)r->end(), unsigned(r->type()), unsigned(r->sub_type()),
             int(r->desc_flag()), r->name() == module_region_name ? "<module>"
                                  : r->name() ? r->name() : "<null>");
    out += line;
  }
  return out;
}
