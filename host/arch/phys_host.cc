#include "phys_arch.h"

#include <sys/mman.h>

// A fixed table, no allocation: the fault handler reads it too.
namespace {

struct Window {
  uint64_t phys;
  uint64_t size;
  uint8_t* host;
};

Window windows[host::Max_phys_windows];
unsigned window_count;
bool windows_only;

// Physical addresses outside every window land in one of a few slots of
// reserved, never accessible host memory, each noting the page it stands
// for; the slots are taken in turn, so the last few such conversions are
// told apart. The first 64 KiB stay where they are: the host never maps
// them, and a null pointer stays null.
constexpr uint64_t Slot_size = 16ull << 20;
constexpr unsigned Slot_count = 8;
constexpr uint64_t Low_unmapped = 0x10000;
uint8_t* slots;
uint64_t slot_phys[Slot_count];
unsigned next_slot;

// One past a window's end converts too (the end of a range), unless another
// window begins there.
const Window* window_of_phys(uint64_t phys) {
  for (unsigned i = 0; i < window_count; ++i)
    if (phys - windows[i].phys < windows[i].size)
      return &windows[i];
  for (unsigned i = 0; i < window_count; ++i)
    if (phys - windows[i].phys == windows[i].size)
      return &windows[i];
  return nullptr;
}

void* nowhere(uint64_t phys) {
  if (phys < Low_unmapped)
    return reinterpret_cast<void*>(phys);
  if (!slots) {
    void* p = mmap(nullptr, Slot_size * Slot_count, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      return reinterpret_cast<void*>(phys);
    slots = static_cast<uint8_t*>(p);
  }
  unsigned s = next_slot++ % Slot_count;
  slot_phys[s] = phys & ~uint64_t(0xfff);
  return slots + s * Slot_size + (phys & 0xfff);
}

}  // namespace

void* phys_to_virt(uint64_t phys) {
  if (const Window* w = window_of_phys(phys))
    return w->host + (phys - w->phys);
  if (windows_only)
    return nowhere(phys);
  return reinterpret_cast<void*>(phys);
}

uint64_t loader_to_phys(uint64_t addr) {
  for (unsigned i = 0; i < window_count; ++i) {
    uint64_t host = reinterpret_cast<uint64_t>(windows[i].host);
    if (addr - host <= windows[i].size)
      return windows[i].phys + (addr - host);
  }
  return addr;
}

namespace host {

bool add_phys_window(uint64_t phys, uint64_t size, uint8_t* host) {
  if (!size || window_count == Max_phys_windows)
    return false;
  for (unsigned i = 0; i < window_count; ++i)
    if (phys - windows[i].phys < windows[i].size || windows[i].phys - phys < size)
      return false;
  windows[window_count++] = {phys, size, host};
  return true;
}

void remove_phys_window(uint64_t phys) {
  for (unsigned i = 0; i < window_count; ++i)
    if (windows[i].phys == phys) {
      windows[i] = windows[--window_count];
      return;
    }
}

void set_phys_windows_only(bool only) { windows_only = only; }

bool phys_of_fault(uint64_t host_addr, uint64_t* phys) {
  if (host_addr < Low_unmapped) {
    *phys = host_addr;
    return true;
  }
  for (unsigned i = 0; i < window_count; ++i) {
    // A window's own guard pages count as beyond its ends.
    int64_t rel = int64_t(host_addr - reinterpret_cast<uint64_t>(windows[i].host));
    if (rel >= -int64_t(Phys_guard_size) && rel < int64_t(windows[i].size + Phys_guard_size)) {
      *phys = windows[i].phys + uint64_t(rel);
      return true;
    }
  }
  uint64_t base = reinterpret_cast<uint64_t>(slots);
  if (slots && host_addr - base < Slot_size * Slot_count) {
    uint64_t rel = host_addr - base;
    *phys = slot_phys[rel / Slot_size] + rel % Slot_size;
    return true;
  }
  return false;
}

}  // namespace host
