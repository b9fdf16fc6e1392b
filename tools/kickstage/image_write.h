#pragma once
// Writing a planned boot image: each module read once, digested and put in
// place, the digests and the PE checksum filled in at the end.
#include <functional>
#include <string>

#include "image_plan.h"

namespace kickstage {

// The whole image in memory.
Packed_image pack_image(const Pack_input& input);

// Writes the planned image to path through a temporary file (no partial
// output on failure), reading each module once; modules are digested and
// written on as many threads as the process may run on. finish, if given,
// has the last word on the complete file before it is put in place; returns
// the size of the file written.
uint64_t write_image(const Image_plan& plan, const std::string& path,
                     const std::function<void(Atomic_output&)>& finish = nullptr);

}  // namespace kickstage
