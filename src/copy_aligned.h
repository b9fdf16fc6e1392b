#pragma once
#include "types.h"

// Copies count bytes between 8-byte aligned buffers that do not overlap:
// 64-byte blocks as eight 64-bit loads then eight stores, then single
// words, then the last bytes one by one.
void copy_aligned(void* dest, const void* src, uint64_t count);
