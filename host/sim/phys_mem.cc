#include "phys_mem.h"

#include <sys/mman.h>

namespace host {

bool map_phys(uint64_t addr, uint64_t size) {
  void* want = reinterpret_cast<void*>(addr);
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED)
    return false;
  if (got != want) {  // old kernels and valgrind may place the map elsewhere
    munmap(got, size);
    return false;
  }
  return true;
}

void unmap_phys(uint64_t addr, uint64_t size) { munmap(reinterpret_cast<void*>(addr), size); }

}  // namespace host
