#pragma once
// Recorded MMIO accesses as a failing comparison shows them.
#include <ostream>

#include "isolate.h"
#include "test_text.h"

namespace host {

// "store 4 @401c8000 = 91"
inline void PrintTo(const Mmio_access& a, std::ostream* os) {
  *os << (a.write ? "store " : "load ") << a.width << " @" << hex(a.addr) << " = " << hex(a.value);
}

}  // namespace host
