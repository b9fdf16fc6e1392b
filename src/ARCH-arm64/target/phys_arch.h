#pragma once
// The board half of src/phys.h: the loader runs on the firmware's identity
// map, so a physical address and the loader's address are the same number.
#include "types.h"

inline void* phys_to_virt(uint64_t phys) { return reinterpret_cast<void*>(phys); }
inline uint64_t loader_to_phys(uint64_t addr) { return addr; }
