#pragma once
// The physical memory map of a simulated boot as an SVG drawing: RAM, every
// entry of "regions" by type and name, the moved modules, the module info
// block, the loader image and the device tree; the entry points, the kernel
// info page and the options record marked; a legend of every fill.
#include <string>

#include "board_sim.h"

namespace kickstage {

// "4 KiB", "960 MiB", "922 B".
std::string size_text(uint64_t bytes);

// stop: empty for a boot that reached the kernel, else what stopped it
// (marked on the drawing).
std::string memory_map_svg(const host::Board_result& boot, const std::string& title,
                           const std::string& stop = "");

}  // namespace kickstage
