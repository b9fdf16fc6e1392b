/*
 * Finds the loader's options in the unsplit command line and turns the text behind them into
 * numbers. Lookups go through find_option, which accepts a match of find_text only at a word
 * start; the readers then parse from behind the key. add_mem_options and read_modaddr also change
 * shared state, the RAM list and mod_addr.
 */
#include "cmdline.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "kassert.h"
#include "page.h"
#include "ram.h"

static_assert(sizeof(unsigned long) == 8, "numbers are read with strtoul as 64-bit values");

uint64_t mod_addr = s32g::Default_mod_addr;

namespace {

uint64_t read_number(const char* text, const char** rest, int base) {
  char* end;
  uint64_t value = strtoul(text, &end, base);
  if (rest)
    *rest = end;
  return value;
}

}  // namespace

const char* find_text(const char* text, const char* key) {
  for (;; ++text) {
    size_t i = 0;
    while (key[i] && text[i] == key[i])
      ++i;
    // Testing the key's end before the text's end lets a key match at the very end of the text.
    if (!key[i])
      return text;
    if (!*text)
      return nullptr;
  }
}

const char* find_option(const char* text, const char* key) {
  if (!text)
    return nullptr;
  for (const char* p = find_text(text, key); p; p = find_text(p + 1, key)) {
    if (p == text || isspace((unsigned char)p[-1]))
      return p;
    // An empty key also matches at the terminating zero, and searching from p + 1 would then read
    // past the text.
    if (!*p)
      break;
  }
  return nullptr;
}

bool parse_size(const char* text, uint64_t* value, const char** rest) {
  uint64_t v = read_number(text, rest, 0);
  *value = v;
  // strtoul gives all ones on overflow, so this value is the error mark and cannot be used as a
  // number.
  if (v == ~0ull)
    return true;
  switch (**rest) {
  case 'G': v <<= 30; break;
  case 'M': v <<= 20; break;
  case 'K':
  case 'k': v <<= 10; break;
  default: return false;
  }
  // "4K" gives 4 << 10 = 4096 with *rest behind the K; without a suffix *rest stays at the first
  // character after the digits.
  ++*rest;
  *value = v;
  return false;
}

bool option_noserial(const char* cmdline) { return find_option(cmdline, loader_option::noserial); }

bool option_wait(const char* cmdline) { return find_option(cmdline, loader_option::wait); }

bool option_verify(const char* cmdline) { return find_option(cmdline, loader_option::verify); }

bool option_measure(const char* cmdline) { return find_option(cmdline, loader_option::measure); }

bool option_measure_strict(const char* cmdline) { return find_option(cmdline, loader_option::measure_strict); }

uint64_t read_maxmem(const char* cmdline) {
  const char(&key)[sizeof loader_option::maxmem] = loader_option::maxmem;
  const char* p = find_option(cmdline, key);
  if (!p)
    return ~0ull;
  // The value is in MiB: "-maxmem=512" gives 512 << 20 = 0x20000000 bytes.
  return read_number(p + sizeof(key) - 1, nullptr, 10) << 20;
}

bool read_mem_value(const char* value, uint64_t* start, uint64_t* size) {
  const char* rest;
  // For "64M@0x80000000" the size becomes 0x4000000 and rest stops at the '@', behind which the
  // start is read. A zero size must fail here, because the wrap test below subtracts 1 from it.
  if (parse_size(value, size, &rest) || *size == 0 || *rest != '@')
    return false;
  if (parse_size(rest + 1, start, &rest))
    return false;
  // A range running past the top of the address space is as unusable as
  // the other malformed options.
  return *size - 1 <= ~0ull - *start;
}

void visit_mem_options(const char* cmdline, Mem_option_visitor visit, void* context) {
  const char(&key)[sizeof loader_option::mem] = loader_option::mem;
  const char* search = cmdline;
  while (const char* p = find_option(search, key)) {
    const char* value = p + sizeof(key) - 1;
    // Continuing behind the '=' moves past this match, so the loop ends even when the value is
    // malformed.
    search = value;
    uint64_t size = 0, start = 0;
    bool usable = read_mem_value(value, &start, &size);
    visit(context, p, usable, start, size);
  }
}

bool add_mem_options(const char* cmdline) {
  bool added = false;
  visit_mem_options(
      cmdline,
      [](void* added, const char*, bool usable, uint64_t start, uint64_t size) {
        if (!usable)
          return;
        // Region ends are inclusive: size 0x1000 at 0x80000000 ends at 0x80000fff.
        ram.add(Region(start, start + size - 1, ram_name, Region::Ram));
        *static_cast<bool*>(added) = true;
      },
      &added);
  return added;
}

bool find_modaddr(const char* cmdline, uint64_t* value) {
  const char(&key)[sizeof loader_option::modaddr] = loader_option::modaddr;
  const char* p = find_option(cmdline, key);
  if (!p)
    return false;
  p += sizeof(key) - 1;
  // The separator is skipped whatever it is; with none left there is no
  // value, and the option is ignored.
  if (!*p)
    return false;
  *value = read_number(p + 1, nullptr, 0);
  return true;
}

uint64_t read_modaddr(const char* cmdline) {
  uint64_t value;
  if (!find_modaddr(cmdline, &value))
    return mod_addr;
  // A rejected value leaves mod_addr unwritten.
  if (!modaddr_from_value(value, &mod_addr))
    panic("Bogus '-modaddr 0x%lx' parameter\n", (unsigned long)value);
  return mod_addr;
}

bool modaddr_from_value(uint64_t value, uint64_t* addr) {
  if (value > Max_modaddr)
    return false;
  *addr = value + s32g::Ram_base;
  return true;
}

uint64_t align_mod_addr(uint64_t addr) {
  // read_modaddr keeps every address it sets below the wrap.
  kassert(addr <= ~0ull - (Page_size - 1));
  return page_round_up(addr);
}

// Without the option *fill is left untouched. The cast keeps the low byte, so "-presetmem=0x1ff"
// gives 0xff.
bool read_presetmem(const char* cmdline, uq_uint8_t* fill) {
  const char(&key)[sizeof loader_option::presetmem] = loader_option::presetmem;
  const char* p = find_option(cmdline, key);
  if (!p)
    return false;
  *fill = uq_uint8_t(read_number(p + sizeof(key) - 1, nullptr, 0));
  return true;
}
