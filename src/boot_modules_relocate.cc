// Packing the modules behind an address, and the move of one module.

#include "boot_image.h"
#include "boot_modules.h"
#include "bulk_memory.h"
#include "console.h"
#include "firmware_memory.h"
#include "page.h"
#include "phys.h"
#include "ram.h"

namespace {

void add_module_region(uint64_t dest, uint64_t size) {
  regions.add(Region::start_size(dest, size, module_region_name, Region::Root, 0));
}

}  // namespace

void move_module(unsigned index, uint64_t dest, uint64_t src, uint64_t size) {
  if (src == dest) {
    add_module_region(dest, size);
    return;
  }
  printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", index, (unsigned long)src,
         (unsigned long)(src + size - 1), (unsigned long)dest, (unsigned long)(dest + size - 1),
         long(size));
  Region target = Region::start_size(dest, size, module_region_name, Region::Root, 0);
  if (!ram.contains(target))
    panic("Panic: Would move outside of RAM");
  if (const Firmware_range* f = firmware_memory_under(target)) {
    printf("Module %02d", index);
    firmware_memory_stop(target, *f);
  }
  if (Region* used = regions.find(target)) {
    printf("ERROR: module target [0x%lx-0x%lx) overlaps\n", (unsigned long)dest,
           (unsigned long)(dest + size - 1));
    used->print_line();
    regions.dump();
    panic("cannot move module");
  }
  bulk_move(phys_to_virt(dest), phys_to_virt(src), size);
  uint64_t end = dest + size;
  bulk_fill(phys_to_virt(end), 0, page_round_up(end) - end);
  add_module_region(dest, size);
}

// Targets are laid out in address order of the modules, each on a page and
// after its predecessor's page-rounded size. Moving in this order never
// writes over a module that is still to be copied, for any layout of
// disjoint modules:
//  - first every module whose target is not below its start, highest first.
//    Such a module u moves up (or stays): below it lie only modules that
//    start below u's start, so its target misses them; every later module
//    not yet moved has its target, and so its start, at or above u's target
//    plus u's page-rounded size, which bounds u's target and zero fill.
//  - then every module moving down, lowest first. All earlier ones already
//    sit at their targets, which lie below this one's target; later ones
//    start above this one's start, and its target plus zero fill ends at the
//    next target, at or below their starts.
// When each module starts at least its predecessor's page-rounded size after
// it (the layout the image tool writes), the distance moved never grows from
// one module to the next; the modules moving up then form the leading group
// and this is the order "leading group last to first, rest first to last".
void Boot_modules_image_mode::relocate_modules_above(uint64_t mod_addr) {
  for (Region* r = regions.begin(); r != regions.end();)
    r = r->name() == module_region_name ? regions.remove(r) : r + 1;

  unsigned count = module_count();
  printf("  Moving up to %d modules behind %lx\n", int(count), (unsigned long)mod_addr);

  uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    Module_view v = module_at(i, false);
    total += page_round_up(v.end - v.start);
  }

  uint64_t dest0 = search_free_ram(total, mod_addr, ~0ull, 12, -1);
  if (!dest0) {
    printf("fatal: could not find free RAM region for modules\n"
           "       need %lx bytes above %lx\n",
           (unsigned long)total, (unsigned long)mod_addr);
    ram.dump();
    regions.dump();
    loader_exit(5);
  }

  for (unsigned i = 0; i < count; ++i)
    module_sorter.insert(*this, uint16_t(i));

  // Targets in sorted order; the sorter holds at most 256 modules.
  uint64_t targets[Module_sorter::Capacity];
  const uint16_t* sorted = module_sorter.begin();
  unsigned sorted_count = unsigned(module_sorter.end() - sorted);
  uint64_t next = dest0;
  for (unsigned k = 0; k < sorted_count; ++k) {
    Module_view v = module_at(sorted[k], false);
    targets[k] = next;
    next += page_round_up(v.end - v.start);
  }

  for (unsigned k = sorted_count; k-- > 0;)
    if (targets[k] >= module_at(sorted[k], false).start)
      relocate_module(sorted[k], targets[k]);
  for (unsigned k = 0; k < sorted_count; ++k)
    if (targets[k] < module_at(sorted[k], false).start)
      relocate_module(sorted[k], targets[k]);
}

void Boot_modules_image_mode::finish_module_regions() {
  for (Region* r = regions.begin(); r != regions.end(); ++r)
    if (r->name() == module_region_name)
      r->sub_type(7);
  regions.merge();
}
