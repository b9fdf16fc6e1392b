#pragma once
// The one door to physical memory. Every physical address the loader reads or
// writes through becomes a pointer with phys_to_virt (or phys_to), and every
// address of the loader's own that it hands on as physical (where the image,
// the device tree or a record it found lies, the stack) becomes a physical
// address with loader_to_phys. The build brings the conversion in
// phys_arch.h: on the board the identity, which compiles away; in the host
// build windows of ordinary host memory standing for physical memory.
#include "phys_arch.h"

template <typename T> T* phys_to(uint64_t phys) { return static_cast<T*>(phys_to_virt(phys)); }

inline uint64_t loader_to_phys(const volatile void* p) { return loader_to_phys(uint64_t(uintptr_t(p))); }
