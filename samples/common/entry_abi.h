#pragma once
// How the sample kernel calls the root pager and the root task: as plain
// AAPCS64 functions on the kernel's stack, x0 = kernel info page of the
// node, x1 = module info block; both return to the kernel.
#include <stdint.h>

using Sample_entry = void (*)(const uint8_t* kip, const uint8_t* mbi);
