#include "cmdline.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "kassert.h"
#include "ram.h"

static_assert(sizeof(unsigned long) == 8, "numbers are read with strtoul as 64-bit values");

uint64_t mod_addr = Default_mod_addr;

namespace {

// Highest "-modaddr" value whose address, raised to a page, still fits in
// 64 bits: 0xFFFFFFFFFFFFF000 - Ram_base.
constexpr uint64_t Max_modaddr = 0xFFFFFFFFFFFFF000ull - Ram_base;

uint64_t read_number(const char* text, const char** rest, int base) {
  char* end;
  uint64_t value = strtoul(text, &end, base);
  if (rest)
    *rest = end;
  return value;
}

}  // namespace

const char* find_option(const char* text, const char* key) {
  if (!text)
    return nullptr;
  for (const char* p = strstr(text, key); p; p = strstr(p + 1, key)) {
    if (p == text || isspace((unsigned char)p[-1]))
      return p;
    if (!*p)
      break;
  }
  return nullptr;
}

bool parse_size(const char* text, uint64_t* value, const char** rest) {
  uint64_t v = read_number(text, rest, 0);
  *value = v;
  if (v == ~0ull)
    return true;
  switch (**rest) {
  case 'G': v <<= 30; break;
  case 'M': v <<= 20; break;
  case 'K':
  case 'k': v <<= 10; break;
  default: return false;
  }
  ++*rest;
  *value = v;
  return false;
}

bool option_noserial(const char* cmdline) { return find_option(cmdline, "-noserial"); }

bool option_wait(const char* cmdline) { return find_option(cmdline, "-wait"); }

bool option_verify(const char* cmdline) { return find_option(cmdline, "-verify"); }

uint64_t read_maxmem(const char* cmdline) {
  static const char key[] = "-maxmem=";
  const char* p = find_option(cmdline, key);
  if (!p)
    return ~0ull;
  return read_number(p + sizeof(key) - 1, nullptr, 10) << 20;
}

bool add_mem_options(const char* cmdline) {
  static const char key[] = "-mem=";
  bool added = false;
  const char* search = cmdline;
  while (const char* p = find_option(search, key)) {
    const char* value = p + sizeof(key) - 1;
    search = value;
    uint64_t size, start;
    const char* rest;
    if (parse_size(value, &size, &rest) || size == 0 || *rest != '@')
      continue;
    if (parse_size(rest + 1, &start, &rest))
      continue;
    // A range running past the top of the address space is as unusable as
    // the other malformed options.
    if (size - 1 > ~0ull - start)
      continue;
    ram.add(Region(start, start + size - 1, ram_name, Region::Ram));
    added = true;
  }
  return added;
}

uint64_t read_modaddr(const char* cmdline) {
  static const char key[] = "-modaddr";
  const char* p = find_option(cmdline, key);
  if (!p)
    return mod_addr;
  p += sizeof(key) - 1;
  // The separator is skipped whatever it is; with none left there is no
  // value, and the option is ignored.
  if (!*p)
    return mod_addr;
  uint64_t value = read_number(p + 1, nullptr, 0);
  if (value > Max_modaddr)
    panic("Bogus '-modaddr 0x%lx' parameter\n", (unsigned long)value);
  mod_addr = value + Ram_base;
  return mod_addr;
}

uint64_t align_mod_addr(uint64_t addr) {
  constexpr uint64_t page_mask = 4096 - 1;
  // read_modaddr keeps every address it sets below the wrap.
  kassert(addr <= ~0ull - page_mask);
  return (addr + page_mask) & ~page_mask;
}

bool read_presetmem(const char* cmdline, uq_uint8_t* fill) {
  static const char key[] = "-presetmem=";
  const char* p = find_option(cmdline, key);
  if (!p)
    return false;
  *fill = uq_uint8_t(read_number(p + sizeof(key) - 1, nullptr, 0));
  return true;
}
