// The sample root pager: says where it runs and returns to the kernel.
#include <stdint.h>

#include "entry_abi.h"
#include "format.h"
#include "uart_out.h"

extern "C" void root_pager_main(const uint8_t* /*kip*/, const uint8_t* /*mbi*/) {
  Text_out o(uart_write);
  o.text("root pager: running at ")
      .hex(reinterpret_cast<uintptr_t>(&root_pager_main))
      .end_line();
}

static_assert(sizeof(&root_pager_main) == sizeof(Sample_entry));
