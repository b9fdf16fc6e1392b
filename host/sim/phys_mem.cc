/*
 * Reserves a window and its two guards as one inaccessible mapping, then opens only the middle, so
 * that an access just past either end faults.
 */
#include "phys_mem.h"

#include <sys/mman.h>

#include "phys.h"

namespace host {

bool map_phys(uint64_t addr, uint64_t size) {
  // Keeps the sum with both guards from wrapping around.
  if (!size || size > ~0ull - 2 * Phys_guard_size)
    return false;
  void* got = mmap(nullptr, size + 2 * Phys_guard_size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED)
    return false;
  uint8_t* window = static_cast<uint8_t*>(got) + Phys_guard_size;
  if (mprotect(window, size, PROT_READ | PROT_WRITE) != 0 || !add_phys_window(addr, size, window)) {
    munmap(got, size + 2 * Phys_guard_size);
    return false;
  }
  return true;
}

void unmap_phys(uint64_t addr, uint64_t size) {
  // Converted first, while the window is still entered.
  uint8_t* window = phys_to<uint8_t>(addr);
  remove_phys_window(addr);
  munmap(window - Phys_guard_size, size + 2 * Phys_guard_size);
}

uint8_t* Phys_mapping::at(uint64_t a) const { return phys_to<uint8_t>(a); }

}  // namespace host
