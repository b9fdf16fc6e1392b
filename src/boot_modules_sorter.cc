/*
 * Keeps module indices ordered by start address in a fixed array, by insertion.
 */
#include "boot_modules.h"
#include "console.h"

Module_sorter module_sorter;

void Module_sorter::insert(Boot_modules_image_mode& provider, uint16_t index) {
  if (_fill == _slots + Capacity)
    panic("too much modules for module sorter");
  uint64_t start = provider.module_at(index, false).start;
  uint16_t* pos = _slots;
  // Equal starts are passed over, so ties keep their insertion order.
  while (pos != _fill && provider.module_at(*pos, false).start <= start)
    ++pos;
  for (uint16_t* p = _fill; p != pos; --p)
    p[0] = p[-1];
  *pos = index;
  ++_fill;
}
