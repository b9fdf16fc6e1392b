// First-fit searches for a free, aligned range inside a window.
#include "kassert.h"
#include "region.h"

namespace {

// Rounds up to a multiple of 2^align_bits; false if that wraps.
bool align_up(uint64_t addr, uint64_t mask, uint64_t* out) {
  if (addr > ~0ull - mask)
    return false;
  *out = (addr + mask) & ~mask;
  return true;
}

uint64_t align_mask(unsigned align_bits) {
  return align_bits >= 64 ? ~0ull : (1ull << align_bits) - 1;
}

}  // namespace

uint64_t Region_list::find_free(const Region& window, uint64_t size, unsigned align_bits) {
  kassert(size > 0);
  uint64_t mask = align_mask(align_bits);
  uint64_t a;
  if (!align_up(window.begin(), mask, &a))
    return 0;
  for (;;) {
    if (a > ~0ull - (size - 1) || a + size - 1 > window.end())
      return 0;
    Region* c = find(Region(a, a + size - 1));
    if (!c)
      return a;
    if (c->end() == ~0ull || !align_up(c->end() + 1, mask, &a))
      return 0;
  }
}

uint64_t Region_list::find_free_top(const Region& window, uint64_t size, unsigned align_bits) {
  kassert(size > 0);
  uint64_t mask = align_mask(align_bits);
  uint64_t t = window.end();
  for (;;) {
    if (t < size - 1)
      return 0;
    uint64_t a = (t - (size - 1)) & ~mask;
    if (a < window.begin())
      return 0;
    Region* c = find(Region(a, a + size - 1));
    if (!c)
      return a;
    if (c->begin() == 0)
      return 0;
    t = c->begin() - 1;
  }
}
