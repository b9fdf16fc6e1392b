#pragma once
// The firmware's share of a boot, for the simulator: a packed boot image
// (a PE/COFF file) laid out in memory as a UEFI loader places it.
#include "image_file.h"

namespace kickstage {

// Bytes the image takes in memory: SizeOfImage, or further if a section
// reaches beyond it. Throws Tool_error naming path if the file is no usable
// PE image, a section lies outside it, or it takes more than 4 GiB.
uint64_t memory_image_size(const Bytes& file, const std::string& path);

// Headers at offset 0, every section's raw data at its RVA, zeros elsewhere,
// memory_image_size bytes in all. Throws as memory_image_size does.
Bytes memory_image_of(const Bytes& file, const std::string& path);

}  // namespace kickstage
