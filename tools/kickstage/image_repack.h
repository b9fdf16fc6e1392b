#pragma once
// A packed image taken apart again into what packs it: the bare loader (its
// image info header cleared, its last section back to the loader's own
// end), the modules with their names, command lines and attributes, the
// image attributes and own_end. Packing that input again gives the same
// image, so one setting can change without the original files.
#include <memory>
#include <string>

#include "image_file.h"
#include "image_plan.h"
#include "image_reader.h"

namespace kickstage {

// Throws Tool_error naming path when a module's data do not match its
// stored digest or the image cannot be taken apart. With source (the file
// that file maps), the modules' data are read from it while packing instead
// of copied, and only the loader's part of the image is.
Pack_input pack_input_from_image(Byte_view file, const Image_contents& contents, const std::string& path,
                                 std::shared_ptr<const Input_file> source = nullptr);

}  // namespace kickstage
