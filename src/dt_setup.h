#pragma once
// What the loader takes from an attached device tree: RAM, reserved memory,
// the blob's own memory, and the secondary processors' release address.
#include "dt.h"

// Fills "RAM" from the memory nodes and enters the "/reserved-memory"
// children and the blob itself into "regions". Needs an attached tree.
void scan_memory(const Dt& dt);

// Enters the blob itself into "regions" as ".dtb", with its size as
// attached, so that nothing overwrites it; scan_memory does this too.
void reserve_blob(const Dt& dt);

// The spin-table release address shared by the processors, or ~0 when
// there is none (also without a tree).
uint64_t cpu_release_address(const Dt& dt);
