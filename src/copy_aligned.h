#pragma once
#include "types.h"

// Copies count bytes between 8-byte aligned buffers that do not overlap:
// 64-byte blocks, each read whole into vector registers before it is
// written, then single 64-bit words, then the last bytes one by one.
void copy_aligned(void* dest, const void* src, uint64_t count);
