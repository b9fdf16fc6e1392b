#pragma once
// Helpers shared by the region, RAM and command line tests: small lists with
// their own storage, entry snapshots and console text as the device sees it.
#include <regex>
#include <string>
#include <vector>

#include "region.h"
#include "test_text.h"

namespace region_test {

// Assertion reports carry a line number that moves with edits; tests pin
// the rest of the line.
inline std::string without_line_numbers(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((src/[A-Za-z0-9_/-]+):[0-9]+:)"), "$1:N:");
}

struct Range {
  uint64_t begin, end;
  bool operator==(const Range&) const = default;
};

inline std::vector<Range> ranges(const Region_list& list) {
  std::vector<Range> out;
  for (const Region* r = list.begin(); r != list.end(); ++r)
    out.push_back({r->begin(), r->end()});
  return out;
}

inline std::string to_string(const std::vector<Range>& rs) {
  char buffer[64];
  std::string out;
  for (const Range& r : rs) {
    snprintf(buffer, sizeof buffer, "[%llx,%llx]", (unsigned long long)r.begin,
             (unsigned long long)r.end);
    out += buffer;
  }
  return out;
}

template <unsigned N>
struct Test_list {
  Region slots[N];
  Region_list list;
  explicit Test_list(const char* name = "test", uint64_t size_limit = ~0ull,
                     uint64_t address_limit = ~0ull) {
    list.init(slots, slots + N, name, size_limit, address_limit);
  }
};

}  // namespace region_test
