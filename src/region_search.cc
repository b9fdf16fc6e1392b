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

Region* first_overlap(Region* from, Region* to, const Region& r) {
  for (Region* c = from; c != to; ++c)
    if (c->overlaps(r))
      return c;
  return nullptr;
}

Region* last_overlap(Region* from, Region* to, const Region& r) {
  for (Region* c = to; c != from;)
    if ((--c)->overlaps(r))
      return c;
  return nullptr;
}

}  // namespace

// Every aligned candidate skipped on the way overlaps the entry that made the
// search skip it, so the answer is the lowest (or highest) free candidate
// whichever overlapping entry is taken. In a list in address order the next
// overlap can only lie behind (or before) the last one, so the walk goes on
// from there; the rest of the list is checked once when a candidate looks
// free, which keeps lists with out-of-order entries (may_overlap) exact.

uint64_t Region_list::find_free(const Region& window, uint64_t size, unsigned align_bits) {
  kassert(size > 0);
  uint64_t mask = align_mask(align_bits);
  uint64_t a;
  if (!align_up(window.begin(), mask, &a))
    return 0;
  Region* resume = _slots;
  for (;;) {
    if (a > ~0ull - (size - 1) || a + size - 1 > window.end())
      return 0;
    Region candidate(a, a + size - 1);
    Region* c = first_overlap(resume, _used_end, candidate);
    if (!c)
      c = first_overlap(_slots, resume, candidate);
    if (!c)
      return a;
    resume = c + 1;
    if (c->end() == ~0ull || !align_up(c->end() + 1, mask, &a))
      return 0;
  }
}

uint64_t Region_list::find_free_top(const Region& window, uint64_t size, unsigned align_bits) {
  kassert(size > 0);
  uint64_t mask = align_mask(align_bits);
  uint64_t t = window.end();
  Region* resume = _used_end;
  for (;;) {
    if (t < size - 1)
      return 0;
    uint64_t a = (t - (size - 1)) & ~mask;
    if (a < window.begin())
      return 0;
    Region candidate(a, a + size - 1);
    Region* c = last_overlap(_slots, resume, candidate);
    if (!c)
      c = first_overlap(resume, _used_end, candidate);
    if (!c)
      return a;
    resume = c;
    if (c->begin() == 0)
      return 0;
    t = c->begin() - 1;
  }
}
