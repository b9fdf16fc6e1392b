#pragma once
// Memory by physical address as the report reads it: plain pointers in the
// sample programs (they run on the identity map); in the host build, where
// the simulator hands the report what the kernel found, the simulated
// board's memory windows (src/phys.h).
#include <stdint.h>

#ifdef KICKSTAGE_HOST
#include "phys.h"

inline const uint8_t* report_at(uint64_t address) { return phys_to<const uint8_t>(address); }
inline uint64_t report_address_of(const uint8_t* p) { return loader_to_phys(p); }
#else
inline const uint8_t* report_at(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}
inline uint64_t report_address_of(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }
#endif
