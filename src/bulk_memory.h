#pragma once
#include "types.h"

// The loader's bulk moves and fills (module moves, zero fills, memory
// presetting), the same code in the target and the host build. Sixteen-byte
// vector accesses, no alignment needed.

// Moves count bytes from src to dest; the two may overlap either way.
void bulk_move(void* dest, const void* src, uint64_t count);

// Writes value to count bytes from dest on.
void bulk_fill(void* dest, uint8_t value, uint64_t count);
