// Presetting free RAM: every byte of RAM that no used region covers gets the
// fill value, each gap with one announced fill; the rest keeps its contents.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "phys.h"
#include "isolate.h"
#include "phys_mem.h"
#include "ram.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// Fills free RAM inside a real mapping at fixed physical addresses and checks both the
// announcements and the bytes. A test body maps the memory, writes a known starting value, enters
// RAM and used regions in the two lists and calls preset_free_ram; check_bytes then walks the
// mapping and compares it with the expected fills. If the mapping cannot be had, the body reports
// that and the test fails with a message of its own. The last tests cover the stack window and
// verbose_memset by itself.
constexpr uint64_t base = 0x62000000;
// Reaches beyond the RAM of the table's cases, which ends at base + 0x1ffff at most, so that a
// store past the end of RAM is noticed too.
constexpr uint64_t span = 0x40000;
// Must differ from the fill value, or kept and filled bytes could not be told apart.
constexpr uint8_t before = 0x11;
constexpr uint8_t fill = 0xaa;

// Ranges have inclusive ends. The default for keep is the single byte at address 1, outside the
// RAM of the cases, so it protects nothing there. The fills stand in the order in which they are
// announced, because the console text is compared as a whole.
struct Preset_case {
  const char* what;
  std::vector<Range> ram;
  std::vector<Range> used;
  Range keep = {1, 1};
  std::vector<Range> fills;
};

// Two cases worth tracing: used bytes at 0x10 and 0x12 leave a gap of just one byte, 0x11, which
// gets a fill of its own. A used region that ends at ~0ull has no address after it, since end + 1
// wraps to 0, and the fill must still stop at base + 0x7fff.
const Preset_case preset_cases[] = {
    {.what = "no used region",
     .ram = {{base, base + 0xffff}},
     .used = {},
     .fills = {{base, base + 0xffff}}},
    {.what = "used regions at both ends",
     .ram = {{base, base + 0xffff}},
     .used = {{base, base + 0xfff}, {base + 0xf000, base + 0xffff}},
     .fills = {{base + 0x1000, base + 0xefff}}},
    {.what = "all of RAM used",
     .ram = {{base, base + 0xffff}},
     .used = {{base - 0x1000, base + 0x10fff}},
     .fills = {}},
    {.what = "one-byte used regions keep their byte",
     .ram = {{base, base + 0xffff}},
     .used = {{base + 0x10, base + 0x10}, {base + 0x12, base + 0x12}},
     .fills = {{base, base + 0xf}, {base + 0x11, base + 0x11}, {base + 0x13, base + 0xffff}}},
    {.what = "a used region across two RAM regions",
     .ram = {{base, base + 0xffff}, {base + 0x10000, base + 0x1ffff}},
     .used = {{base + 0x8000, base + 0x18fff}},
     .fills = {{base, base + 0x7fff}, {base + 0x19000, base + 0x1ffff}}},
    {.what = "used regions outside RAM change nothing",
     .ram = {{base + 0x10000, base + 0x1ffff}},
     .used = {{base, base + 0xfff}, {base + 0x30000, base + 0x30fff}},
     .fills = {{base + 0x10000, base + 0x1ffff}}},
    {.what = "a used region up to the top of the address space",
     .ram = {{base, base + 0xffff}},
     .used = {{base + 0x8000, ~0ull}},
     .fills = {{base, base + 0x7fff}}},
    {.what = "the kept window splits a gap without a region",
     .ram = {{base, base + 0xffff}},
     .used = {{base + 0xc000, base + 0xcfff}},
     .keep = {base + 0x4000, base + 0x5fff},
     .fills = {{base, base + 0x3fff}, {base + 0x6000, base + 0xbfff},
               {base + 0xd000, base + 0xffff}}},
    {.what = "the kept window over a used region and a RAM end",
     .ram = {{base, base + 0xffff}},
     .used = {{base + 0x2000, base + 0x2fff}},
     .keep = {base + 0x2800, base + 0x10fff},
     .fills = {{base, base + 0x1fff}}},
};

std::string fill_lines(const std::vector<Range>& fills) {
  std::string out;
  char line[96];
  for (const Range& f : fills) {
    // The width of 16 pads with blanks, so an address of eight digits has eight extra blanks
    // before it.
    snprintf(line, sizeof line, "Presetting memory %16lx - %16lx to '0x%x'\n",
             (unsigned long)f.begin, (unsigned long)f.end, fill);
    out += line;
  }
  return out;
}

// Reports the first block whose bytes do not match the expected fills.
std::string check_bytes(uint64_t from, uint64_t size, const std::vector<Range>& fills) {
  // Patterns to compare against, so that memory is checked with memcmp a block at a time.
  static uint8_t filled[4096], kept[4096];
  memset(filled, fill, sizeof filled);
  memset(kept, before, sizeof kept);
  uint64_t addr = from, last = from + size - 1;
  while (addr <= last) {
    // The longest run from addr that is all filled or all kept.
    bool is_filled = false;
    // Starts at the end of the checked range and only shrinks, so the order of the fills does not
    // matter.
    uint64_t run_end = last;
    // With fills 0 to 0xf and 0x11 to 0x11 (offsets from base), the walk at 0 finds a filled run
    // up to 0xf. At 0x10 the first fill lies behind and the second begins above, so the run is the
    // one kept byte 0x10.
    for (const Range& f : fills) {
      if (f.begin <= addr && addr <= f.end) {
        is_filled = true;
        run_end = std::min(run_end, f.end);
      } else if (f.begin > addr) {
        // Cannot wrap below zero, as f.begin is greater than addr here.
        run_end = std::min(run_end, f.begin - 1);
      }
    }
    for (uint64_t a = addr; a <= run_end;) {
      // The last block of a run may be shorter than the pattern; a run of one byte gives n = 1.
      uint64_t n = std::min<uint64_t>(sizeof filled, run_end - a + 1);
      if (memcmp(phys_to<const void>(a), is_filled ? filled : kept, n) != 0) {
        char buffer[64];
        // Names the start of the block, so the differing byte may lie up to 4095 bytes further on.
        snprintf(buffer, sizeof buffer, "block at %llx differs", (unsigned long long)a);
        return buffer;
      }
      a += n;
    }
    // Leaving before the increment keeps addr from wrapping to 0 when the range ends at the top of
    // the address space.
    if (run_end == last)
      break;
    addr = run_end + 1;
  }
  return "ok";
}

TEST(Ram_preset, FillsExactlyTheFreeBytes) {
  for (const Preset_case& c : preset_cases) {
    auto r = run_isolated([&] {
      host::Phys_mapping memory(base, span);
      if (!memory.ok()) {
        host::child_report("no mapping");
        return;
      }
      // Has to come before the fill, and covers the whole span, as check_bytes also looks at the
      // bytes outside RAM.
      memset(memory.ptr(), before, span);
      init_region_lists(~0ull);
      for (const Range& m : c.ram)
        ram.add(Region(m.begin, m.end, ram_name, Region::Ram));
      for (const Range& u : c.used)
        regions.add(Region(u.begin, u.end, "used", Region::Boot));
      preset_free_ram(fill, Region(c.keep.begin, c.keep.end));
      host::child_report(check_bytes(base, span, c.fills));
    });
    // FAIL returns from the test, so the remaining cases are not tried without a mapping.
    if (r.report == "no mapping")
      FAIL() << "cannot map memory at " << std::hex << base;
    EXPECT_EQ(r.end, End::Returned) << c.what;
    EXPECT_EQ(r.console, crlf(fill_lines(c.fills))) << c.what;
    EXPECT_EQ(r.report, "ok") << c.what;
  }
}

// The example of a 256 MiB board: the loader's neighbours keep their bytes.
TEST(Ram_preset, AroundUsedRegionsOfABoard) {
  constexpr uint64_t ram_begin = 0x80000000, ram_size = 0x10000000;
  auto r = run_isolated([] {
    host::Phys_mapping memory(ram_begin, ram_size);
    if (!memory.ok()) {
      host::child_report("no mapping");
      return;
    }
    init_region_lists(~0ull);
    ram.add(Region(ram_begin, ram_begin + ram_size - 1, ram_name, Region::Ram));
    regions.add(Region(0x80000000, 0x800fffff, "a", Region::Boot));
    // Leaves two gaps: 1 MiB from 0x80100000, and from 0x80300000 to the end of RAM.
    regions.add(Region(0x80200000, 0x802fffff, "b", Region::Boot));
    memset(phys_to<void>(0x80000000), before, 0x100000);
    memset(phys_to<void>(0x80200000), before, 0x100000);
    // Only the free bytes change; the untouched rest of the mapping reads 0.
    memset(phys_to<void>(0x80100000), before, 0x100000);
    // The second gap starts 0x300000 into RAM, so this store ends at the last byte of the mapping.
    memset(phys_to<void>(0x80300000), before, ram_size - 0x300000);
    preset_free_ram(fill);
    host::child_report(check_bytes(ram_begin, ram_size,
                                   {{0x80100000, 0x801fffff}, {0x80300000, 0x8fffffff}}));
  });
  if (r.report == "no mapping")
    FAIL() << "cannot map memory at 0x80000000";
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.console, crlf("Presetting memory         80100000 -         801fffff to '0xaa'\n"
                            "Presetting memory         80300000 -         8fffffff to '0xaa'\n"));
  EXPECT_EQ(r.report, "ok");
}

// RAM that holds the stack the fill runs on is left alone; without the
// window the fill would overwrite its own frames.
TEST(Ram_preset, StackPagesAreNotFilled) {
  auto r = run_isolated([] {
    volatile char here = 0;
    // Rounds the address of a local variable down to its 4 KiB page; RAM is then that page with
    // one page on either side.
    uint64_t page = loader_to_phys(&here) & ~0xfffull;
    init_region_lists(~0ull);
    ram.add(Region(page - 0x1000, page + 0x1fff, ram_name, Region::Ram));
    preset_free_ram(fill);
    Region window = preset_stack_window();
    // The window is taken a few frames deeper than this one, maybe a page
    // lower; it must still cover the RAM around this frame.
    host::child_report(window.contains(Region(page - 0x1000, page + 0x1fff))
                           ? "covered"
                           : "short");
  });
  EXPECT_EQ(r.end, End::Returned);
  // No announcement at all means that none of the three pages was filled, not even in part.
  EXPECT_EQ(r.console, "");
  EXPECT_EQ(r.report, "covered");
}

// verbose_memset announces and fills an inclusive range.
TEST(Ram_preset, VerboseMemsetFillsInclusiveRange) {
  auto r = run_isolated([] {
    host::Phys_mapping memory(base, 0x1000);
    if (!memory.ok()) {
      host::child_report("no mapping");
      return;
    }
    memset(memory.ptr(), before, 0x1000);
    // Begin equal to end is a range of one byte, not an empty one.
    verbose_memset(base + 0x10, base + 0x10, 0x5);
    verbose_memset(base + 0x20, base + 0x2f, 0x0);
    host::child_report(std::to_string(memory.ptr()[0xf]) + " " + std::to_string(memory.ptr()[0x10]) +
                       " " + std::to_string(memory.ptr()[0x11]) + " " +
                       std::to_string(memory.ptr()[0x1f]) + " " +
                       std::to_string(memory.ptr()[0x20]) + " " +
                       std::to_string(memory.ptr()[0x2f]) + " " +
                       std::to_string(memory.ptr()[0x30]));
  });
  if (r.report == "no mapping")
    FAIL() << "cannot map memory";
  EXPECT_EQ(r.console, crlf("Presetting memory         62000010 -         62000010 to '0x5'\n"
                            "Presetting memory         62000020 -         6200002f to '0x0'\n"));
  // The bytes next to each range are read as well: 17 is the starting value 0x11 in decimal, so
  // 0xf, 0x11, 0x1f and 0x30 are unchanged.
  EXPECT_EQ(r.report, "17 5 17 17 0 0 17");
}

TEST(Ram_preset, VerboseMemsetWithBeginAboveEndFailsTheAssertion) {
  // Nothing is mapped for this call: the assertion has to stop it before the first store.
  auto r = run_isolated([] { verbose_memset(0x2000, 0x1fff, 1); });
  EXPECT_EQ(r.end, End::Halted);
  // The line number is replaced by N, so moving the assertion within its source does not break the
  // test.
  EXPECT_EQ(without_line_numbers(r.console),
            "src/ram:N: void verbose_memset(long unsigned int, long unsigned int, uq_uint8_t): "
            "Assertion `begin <= end' failed.\r\nAssertion\r\n" +
                Reboot_prompt);
}

}  // namespace
