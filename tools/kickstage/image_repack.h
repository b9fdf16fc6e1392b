#pragma once
// A packed image taken apart again into what packs it: the bare loader (its
// image info header cleared, its last section back to the loader's own
// end), the modules with their names, command lines and attributes, the
// image attributes and own_end. Packing that input again gives the same
// image, so one setting can change without the original files.
#include <string>

#include "image_file.h"
#include "image_plan.h"
#include "image_reader.h"

namespace kickstage {

// Throws Tool_error naming path when a module's data do not match its
// stored digest or the image cannot be taken apart.
Pack_input pack_input_from_image(const Bytes& file, const Image_contents& contents, const std::string& path);

}  // namespace kickstage
