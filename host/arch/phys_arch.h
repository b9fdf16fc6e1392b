#pragma once
// The host half of src/phys.h: physical memory is a set of windows, each a
// range of physical addresses backed by ordinary host memory wherever the
// host put it. Conversions look the address up; the simulation harness
// (host/sim/phys_mem.h) maps and enters the windows.
#include "types.h"

void* phys_to_virt(uint64_t phys);
uint64_t loader_to_phys(uint64_t addr);

namespace host {

constexpr unsigned Max_phys_windows = 32;
// Inaccessible host memory the harness keeps on both sides of a window, so
// that a range running past a window's end faults rather than reaching
// other host memory.
constexpr uint64_t Phys_guard_size = 16ull << 20;

// Enters [phys, phys + size) as backed by host memory at host; false when
// the range overlaps a window already entered or the table is full.
bool add_phys_window(uint64_t phys, uint64_t size, uint8_t* host);
void remove_phys_window(uint64_t phys);

// Outside every window, a physical address converts to the same number as a
// host address (loader code handed host buffers as its memory, in unit
// tests), unless all physical memory is windows (a simulated board): then it
// converts to a pointer into reserved, inaccessible host memory, so that a
// touch faults and phys_of_fault names the physical address.
void set_phys_windows_only(bool only);

// The physical address a faulting host address stands for: inside a window
// or its guard pages, or in the inaccessible memory above. False for any
// other host address.
bool phys_of_fault(uint64_t host_addr, uint64_t* phys);

}  // namespace host
