// Insertion, removal, cutting and joining of list entries.
#include "bulk_memory.h"
#include "kassert.h"
#include "region.h"

namespace {

constexpr uint64_t page_bits = 12;

// First page number at or above the address (ceil(addr / 4096)); cannot wrap.
uint64_t page_ceil(uint64_t addr) {
  return (addr >> page_bits) + ((addr & ((1ull << page_bits) - 1)) != 0);
}

long long mib(uint64_t bytes) { return (long long)(bytes >> 20); }

}  // namespace

void Region_list::init(Region* slots, Region* slots_end, const char* name, uint64_t size_limit,
                       uint64_t address_limit) {
  _slots = slots;
  _used_end = slots;
  _slots_end = slots_end;
  _name = name;
  _size_limit = size_limit;
  _address_limit = address_limit;
  _total_size = 0;
}

void Region_list::add(const Region& region, bool may_overlap) {
  Region r = region;
  if (r.begin() == 0 && r.end() == 0) {
    printf("  WARNING: trying to add invalid region to %s list.\n", _name);
    return;
  }
  // All ones in a limit means no limit, also for the last byte of the
  // address space.
  bool address_limited = _address_limit != ~0ull;
  bool size_limited = _size_limit != ~0ull;
  if (address_limited && r.begin() >= _address_limit) {
    printf("  Dropping '%s' region ", _name);
    r.print();
    printf(" due to %lld MB address limit\n", mib(_address_limit));
    return;
  }
  if (address_limited && r.end() >= _address_limit) {
    printf("  Limiting '%s' region ", _name);
    r.print();
    r.end(_address_limit - 1);
    printf(" to ");
    r.print();
    printf(" due to %lld MB address limit\n", mib(_address_limit));
  }
  if (size_limited && _total_size >= _size_limit) {
    printf("  Dropping '%s' region ", _name);
    r.print();
    printf(" due to %lld MB size limit\n", mib(_size_limit));
    return;
  }
  // size > remaining, written so that neither side can wrap.
  uint64_t remaining = _size_limit - _total_size;
  if (size_limited && r.end() - r.begin() >= remaining) {
    printf("  Limiting '%s' region ", _name);
    r.print();
    r.end(r.begin() + remaining - 1);
    printf(" to ");
    r.print();
    printf(" due to %lld MB size limit\n", mib(_size_limit));
  }
  add_nolimitcheck(r, may_overlap);
}

void Region_list::add_nolimitcheck(const Region& region, bool may_overlap) {
  // The region is copied first: it may be an entry of this very list.
  Region r = region;
  if (_used_end == _slots_end) {
    merge();
    if (_used_end == _slots_end)
      panic("Kickstage: %s: Region overflow\n", "add_nolimitcheck");
  }
  if (_used_end == _slots || r.begin() > (_used_end - 1)->end()) {
    *_used_end++ = r;
  } else {
    Region* c = _slots;
    while (c->end() < r.begin())
      ++c;
    if (!may_overlap && r.end() >= c->begin()) {
      printf("  New region for list %s:\t", _name);
      r.print_line();
      printf("  overlaps with:         \t");
      c->print_line();
      dump();
      panic("region overlap");
    }
    bulk_move(c + 1, c, (char*)_used_end - (char*)c);
    ++_used_end;
    *c = r;
  }
  _total_size += r.size();
}

Region* Region_list::find(const Region& region) {
  for (Region* c = _slots; c != _used_end; ++c)
    if (c->overlaps(region))
      return c;
  return nullptr;
}

Region* Region_list::contains(const Region& region) {
  for (Region* c = _slots; c != _used_end; ++c)
    if (c->contains(region))
      return c;
  return nullptr;
}

Region* Region_list::remove(Region* entry) {
  bulk_move(entry, entry + 1, (char*)_used_end - (char*)(entry + 1));
  --_used_end;
  return entry;
}

bool Region_list::sub(const Region& region) {
  Region* c = contains(region);
  if (!c)
    return false;
  if (c->begin() == region.begin() && c->end() == region.end()) {
    remove(c);
  } else if (c->begin() == region.begin()) {
    c->begin(region.end() + 1);
  } else if (c->end() == region.end()) {
    c->end(region.begin() - 1);
  } else {
    Region behind = *c;
    behind.begin(region.end() + 1);
    c->end(region.begin() - 1);
    add(behind);
  }
  return true;
}

void Region_list::merge() {
  if (_used_end == _slots)
    return;
  // One pass that compacts in place: c is the entry being grown, n the next
  // one read; what is not joined moves down behind c.
  Region* c = _slots;
  for (Region* n = _slots + 1; n != _used_end; ++n) {
    // n may begin anywhere up to the end of the page after the one that
    // holds c's end; an entry out of address order (may_overlap) is never
    // joined, as that would lose or invent covered memory.
    bool joinable = c->type() == n->type() && c->sub_type() == n->sub_type() &&
                    c->name() == n->name() && c->desc_flag() == n->desc_flag() &&
                    n->begin() >= c->begin() &&
                    (n->begin() >> page_bits) <= page_ceil(c->end());
    if (joinable) {
      if (n->end() > c->end())
        c->end(n->end());
    } else {
      *++c = *n;
    }
  }
  _used_end = c + 1;
}
