#pragma once
// Writing a planned boot image: each module read once, digested and put in
// place, the digests and the PE checksum filled in at the end.
#include <string>

#include "image_plan.h"

namespace kickstage {

// The whole image in memory.
Packed_image pack_image(const Pack_input& input);

// Writes the planned image to path through a temporary file (no partial
// output on failure), reading each module once; modules are digested and
// written on as many threads as the process may run on.
void write_image(const Image_plan& plan, const std::string& path);

}  // namespace kickstage
