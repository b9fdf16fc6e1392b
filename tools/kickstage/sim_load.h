#pragma once
// The firmware's share of a boot, for the simulator: a packed boot image
// (a PE/COFF file) laid out in memory as a UEFI loader places it.
#include "image_file.h"

namespace kickstage {

// Headers at offset 0, every section's raw data at its RVA, zeros elsewhere,
// SizeOfImage bytes in all. Throws Tool_error naming path if the file is no
// usable PE image or a section lies outside it.
Bytes memory_image_of(const Bytes& file, const std::string& path);

}  // namespace kickstage
