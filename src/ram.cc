/*
 * Holds the lists of existing and taken memory and presets the RAM left between them with a byte
 * value. preset_free_ram walks both lists side by side and hands each uncovered stretch to
 * fill_outside, which cuts out the kept range and firmware memory before verbose_memset writes.
 * init_region_lists must run first, and memory in use must be listed before the preset, as other
 * RAM is overwritten.
 */
#include "ram.h"

#include <string.h>

#include "bulk_memory.h"
#include "firmware_memory.h"
#include "kassert.h"
#include "page.h"
#include "phys.h"

Region_list ram;
Region_list regions;

const char ram_name[] = ".ram";

namespace {

Region ram_slots[Ram_slots];
Region regions_slots[Regions_slots];

// Fills [begin, end] except what lies inside keep or on firmware memory.
void fill_outside(uint64_t begin, uint64_t end, uq_uint8_t value, const Region& keep) {
  for (uint64_t b = begin;;) {
    // The lowest range to leave out that reaches into [b, end].
    Region piece(b, end);
    Region skip = keep;
    bool skipping = keep.overlaps(piece);
    // Of the two candidates the one that begins lower wins; the other is looked up again in the
    // next round, once b lies behind this one.
    if (const Firmware_range* f = firmware_memory_under(piece))
      if (!skipping || f->begin < skip.begin()) {
        skip = Region(f->begin, f->end);
        skipping = true;
      }
    if (!skipping) {
      verbose_memset(b, end, value);
      return;
    }
    if (b < skip.begin())
      verbose_memset(b, skip.begin() - 1, value);
    // Leaving here also keeps skip.end() + 1 from wrapping to 0 when the range reaches the top of
    // the address space.
    if (skip.end() >= end)
      return;
    b = skip.end() + 1;
  }
}

}  // namespace

void init_region_lists(uint64_t ram_size_limit) {
  regions.init(regions_slots, regions_slots + Regions_slots, "regions");
  ram.init(ram_slots, ram_slots + Ram_slots, "RAM", ram_size_limit);
}

void dump_ram(bool with_total) {
  uint64_t total = 0;
  for (const Region* m = ram.begin(); m != ram.end(); ++m) {
    printf("  RAM: %016llx - %016llx: %lldkB\n", (unsigned long long)m->begin(),
           (unsigned long long)m->end(), (long long)(m->size() >> 10));
    total += m->size();
  }
  if (with_total)
    printf("  Total RAM: %lldMB\n", (long long)(total >> 20));
}

Region kickstage_region() {
  Loader_image_bounds bounds = loader_image_bounds();
  return Region(loader_to_phys(bounds.first), loader_to_phys(bounds.own_end) - 1, ".kickstage",
                Region::Boot);
}

void verbose_memset(long unsigned int begin, long unsigned int end, uq_uint8_t value) {
  kassert(begin <= end);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", begin, end, unsigned(value));
  bulk_fill(phys_to_virt(begin), value, end - begin + 1);
}

Region preset_stack_window() {
  // The address of a local stands for the stack pointer.
  volatile char here = 0;
  uint64_t sp = loader_to_phys(&here);
  // With the stack pointer at 0x80005123 the window runs from 0x80001000 to 0x80025fff. Both
  // bounds are clamped, so near either end of the address space the window stops there instead of
  // wrapping.
  uint64_t low = page_round_down(sp);
  low = low > Preset_stack_below ? low - Preset_stack_below : 0;
  uint64_t high = page_round_down(sp) + (Page_size - 1);
  high = high < ~0ull - Preset_stack_above ? high + Preset_stack_above : ~0ull;
  return Region(low, high, ".stack", Region::Gap);
}

void preset_free_ram(uq_uint8_t value, const Region& keep) {
  for (const Region* m = ram.begin(); m != ram.end(); ++m) {
    uint64_t b = m->begin();
    bool covered_to_end = false;
    for (const Region* c = regions.begin(); c != regions.end(); ++c) {
      // Entries ending before b are already passed, so b never moves back. For RAM 0x1000-0x8fff
      // and one entry 0x3000-0x4fff, the loop handles 0x1000-0x2fff and sets b to 0x5000; the rest
      // up to 0x8fff follows after the loop.
      if (c->end() < b)
        continue;
      if (c->begin() > m->end())
        break;
      if (b < c->begin())
        fill_outside(b, c->begin() - 1, value, keep);
      // An entry reaching the end of this RAM region (up to the top of the
      // address space) leaves nothing behind it to fill.
      if (c->end() >= m->end()) {
        covered_to_end = true;
        break;
      }
      b = c->end() + 1;
    }
    if (!covered_to_end && b <= m->end())
      fill_outside(b, m->end(), value, keep);
  }
}

void preset_free_ram(uq_uint8_t value) { preset_free_ram(value, preset_stack_window()); }
