// The "nodes" attribute: tokens separated by ':', each a node number or an
// inclusive range "first-last" (either number may be empty, meaning 0).
#include <stdio.h>

#include "boot_image.h"
#include "boot_modules.h"

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads a run of digits from t[*i..len), 32-bit unsigned arithmetic.
uint32_t read_number(const uint8_t* t, uint64_t len, uint64_t* i) {
  uint32_t v = 0;
  for (; *i < len && is_digit(t[*i]); ++*i)
    v = v * 10 + uint32_t(t[*i] - '0');
  return v;
}

// Parses one token into [first, last]; false if it is neither form.
bool read_token(const uint8_t* t, uint64_t len, uint32_t* first, uint32_t* last) {
  uint64_t i = 0;
  *first = read_number(t, len, &i);
  if (i == len) {
    *last = *first;
    return true;
  }
  if (t[i] != '-')
    return false;
  ++i;
  *last = read_number(t, len, &i);
  return i == len;
}

}  // namespace

bool module_serves_node(const Modinfo_entry* e, unsigned node) {
  const uint8_t* attrs = module_attrs(e);
  if (!attrs)
    return true;
  Attr_entry nodes;
  if (!attr_find(attrs, "nodes", 5, &nodes) || nodes.value_len == 0)
    return true;

  const uint8_t* v = nodes.value;
  uint64_t n = nodes.value_len;
  uint64_t start = 0;
  for (;;) {
    uint64_t stop = start;
    while (stop < n && v[stop] != ':' && v[stop] != 0)
      ++stop;
    bool at_zero = stop < n && v[stop] == 0;
    uint64_t token_end = at_zero ? n : stop;  // a zero byte: the token runs to the end
    uint32_t first, last;
    if (!read_token(v + start, token_end - start, &first, &last)) {
      printf("Invalid 'nodes' range: %.*s\n", int(token_end - start),
             reinterpret_cast<const char*>(v + start));
      return false;
    }
    if (first <= node && node <= last)
      return true;
    if (at_zero || stop >= n || stop + 1 >= n || v[stop + 1] == 0)
      return false;
    start = stop + 1;
  }
}
