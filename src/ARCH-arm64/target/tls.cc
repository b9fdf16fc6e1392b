// The one thread-local block of the loader. AArch64 local-exec TLS places the
// block 16 bytes above tpidr_el0 (the linker script keeps the alignment of
// the TLS sections at 16 or less, so the offset is exactly 16).
#include <string.h>

#include "hw.h"
#include "target_runtime.h"

extern "C" char __tls_start[], __tdata_end[], __tls_end[];

namespace {
constexpr unsigned long Tcb_size = 16;
constexpr unsigned long Tls_capacity = 256;
alignas(16) char tls_area[Tcb_size + Tls_capacity];
}  // namespace

void setup_tls() {
  unsigned long data_size = __tdata_end - __tls_start;
  unsigned long total_size = __tls_end - __tls_start;
  // Nothing can be reported yet: printf itself may touch errno.
  if (total_size > Tls_capacity)
    hw::halt();
  char* block = tls_area + Tcb_size;
  memcpy(block, __tls_start, data_size);
  memset(block + data_size, 0, total_size - data_size);
  asm volatile("msr tpidr_el0, %0" : : "r"(tls_area) : "memory");
}
