#pragma once
// The 4 KiB page: the grain of module placement, the kernel info page and
// the loader's own memory steps.
#include "types.h"

constexpr uint64_t Page_size = 4096;

constexpr uint64_t page_round_down(uint64_t addr) { return addr & ~(Page_size - 1); }
// Wraps to 0 above the last page; callers that can get there check first.
constexpr uint64_t page_round_up(uint64_t addr) { return page_round_down(addr + Page_size - 1); }
