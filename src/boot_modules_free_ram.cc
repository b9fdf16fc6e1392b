/*
 * Takes the RAM regions in list order, cuts each to the requested window and returns the first
 * place the firmware-aware search finds, or 0 if none has room.
 */
#include "boot_modules.h"
#include "firmware_memory.h"

namespace {
const char search_area_name[] = "ram for modules";
}

uint64_t search_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                         unsigned align_bits, int node) {
  uint64_t lower = min_addr > 8 ? min_addr : 8;  // 0 stays free to mean "none"
  Region_list& ram = *memory_manager.ram;
  for (Region* r = ram.begin(); r != ram.end(); ++r) {
    if (lower >= r->end() || max_addr <= r->begin())
      continue;
    // The raised bound carries over to later regions, so one ending at or below it is skipped: the
    // list has to ascend.
    if (lower < r->begin())
      lower = r->begin();
    uint64_t top = r->end() < max_addr ? r->end() : max_addr;
    if (lower > top)  // min_addr above max_addr: an empty search area
      continue;
    Region area(lower, top, search_area_name, Region::Gap);
    if (memory_manager.accept && !memory_manager.accept(area, node))
      continue;
    if (uint64_t found =
            find_free_outside_firmware(*memory_manager.regions, area, size, align_bits))
      return found;
  }
  return 0;
}
