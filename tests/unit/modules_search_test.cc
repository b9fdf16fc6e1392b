// search_free_ram: the lowest free, aligned area inside one RAM region.
#include <gtest/gtest.h>

#include "boot_modules.h"
#include "isolate.h"
#include "ram.h"
#include "region_test_support.h"

using host::run_isolated;
using region_test::Range;

namespace {

// One row of the search table: the memory layout, the arguments of a single search_free_ram call
// and the address it must return. Each row is run in its own child process, so rows cannot
// influence one another.
struct Search_case {
  const char* what;
  // Both ends of a Range are inclusive: used memory up to 0x80004FFF makes 0x80005000 the next
  // free byte.
  std::vector<Range> ram, used;
  // max_addr is the last byte the area may occupy, not a limit on its start.
  uint64_t size, min_addr, max_addr;
  // Alignment as a power of two: 12 means 4096 bytes, 0 means none.
  unsigned align_bits;
  // 0 stands for "nothing found"; it cannot be mistaken for a hit, since even a search from 0
  // starts at 8.
  uint64_t expect;
};

// Two rows pin the upper bound from both sides: 0x2000 bytes at 0x80000000 end at 0x80001FFF, so
// that max_addr succeeds and 0x80001FFE fails. In the last row the free holes at 0x80001000 and
// 0x80003000 are 0x1000 bytes each; their sum would be enough, but the area must be contiguous.
const Search_case search_cases[] = {
    {.what = "min_addr 0 never yields an address below 8",
     .ram = {{0, 0xFFFF}}, .used = {}, .size = 4, .min_addr = 0, .max_addr = ~0ull, .align_bits = 0, .expect = 8},
    {.what = "with 4 KiB alignment the lowest result is 4096",
     .ram = {{0, 0xFFFF}}, .used = {}, .size = 4, .min_addr = 0, .max_addr = ~0ull, .align_bits = 12, .expect = 0x1000},
    {.what = "used memory is passed over",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {{0x80000000, 0x80004FFF}}, .size = 0x2000, .min_addr = 0,
     .max_addr = ~0ull, .align_bits = 12, .expect = 0x80005000},
    {.what = "min_addr raises the start",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x1000, .min_addr = 0x81300000, .max_addr = ~0ull,
     .align_bits = 12, .expect = 0x81300000},
    {.what = "a RAM region too small is skipped for the next",
     .ram = {{0x80000000, 0x80000FFF}, {0x90000000, 0x9FFFFFFF}}, .used = {}, .size = 0x2000, .min_addr = 0,
     .max_addr = ~0ull, .align_bits = 12, .expect = 0x90000000},
    {.what = "the area must fit below max_addr (inclusive)",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x2000, .min_addr = 0, .max_addr = 0x80001FFF,
     .align_bits = 12, .expect = 0x80000000},
    {.what = "nothing fits below max_addr",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x2000, .min_addr = 0, .max_addr = 0x80001FFE,
     .align_bits = 12, .expect = 0},
    {.what = "a RAM region starting at max_addr is skipped",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x10, .min_addr = 0, .max_addr = 0x80000000,
     .align_bits = 0, .expect = 0},
    {.what = "min_addr above max_addr: an empty search, no result",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x10, .min_addr = 0x88000000, .max_addr = 0x84000000,
     .align_bits = 0, .expect = 0},
    {.what = "min_addr at or past the RAM end",
     .ram = {{0x80000000, 0x8FFFFFFF}}, .used = {}, .size = 0x1, .min_addr = 0x8FFFFFFF, .max_addr = ~0ull,
     .align_bits = 0, .expect = 0},
    {.what = "used memory in every gap: 0",
     .ram = {{0x80000000, 0x80003FFF}}, .used = {{0x80000000, 0x80000FFF}, {0x80002000, 0x80002FFF}},
     .size = 0x2000, .min_addr = 0, .max_addr = ~0ull, .align_bits = 12, .expect = 0},
};

TEST(Modules_search, FindsTheLowestFreeArea) {
  for (const Search_case& c : search_cases) {
    auto r = run_isolated([&] {
      // The lists are global, so they are set up before the first add.
      init_region_lists(~0ull);
      for (const Range& m : c.ram)
        ram.add(Region(m.begin, m.end, ram_name, Region::Ram));
      for (const Range& u : c.used)
        regions.add(Region(u.begin, u.end, ".used", Region::Boot));
      char b[32];
      snprintf(b, sizeof b, "%lx",
               (unsigned long)search_free_ram(c.size, c.min_addr, c.max_addr, c.align_bits, -1));
      // The result leaves the child as text, because variables changed there are not seen by the
      // parent.
      host::child_report(b);
    });
    char expect[32];
    snprintf(expect, sizeof expect, "%lx", (unsigned long)c.expect);
    // The child's console output is appended so that a failure also shows what the loader printed.
    EXPECT_EQ(r.report, expect) << c.what << r.console;
  }
}

// The acceptance hook may refuse a RAM region for a node; the search then
// goes on with the next one.
TEST(Modules_search, HookMayRefuseAnArea) {
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    ram.add(Region(0x80000000, 0x8FFFFFFF, ram_name, Region::Ram));
    ram.add(Region(0x90000000, 0x9FFFFFFF, ram_name, Region::Ram));
    // Node 1 is refused whatever begins below 0x90000000, other nodes nothing. The same search
    // therefore gives 0x80000000 for node 0 and 0x90000000 for node 1. The hook is set in the
    // child only and does not carry over into other tests.
    memory_manager.accept = [](const Region& area, int node) {
      return node != 1 || area.begin() >= 0x90000000;
    };
    char b[64];
    snprintf(b, sizeof b, "%lx %lx", (unsigned long)search_free_ram(0x1000, 0, ~0ull, 12, 0),
             (unsigned long)search_free_ram(0x1000, 0, ~0ull, 12, 1));
    host::child_report(b);
  });
  EXPECT_EQ(r.report, "80000000 90000000");
}

}  // namespace
