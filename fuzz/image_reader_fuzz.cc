// The image tool's readers behind "kickstage list" (the image, its
// signature) on arbitrary files. A
// refusal (Tool_error) is the expected answer to a broken file; any other
// exception, a crash or a sanitizer report is a fault.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "fuzz_target.h"
#include "image_error.h"
#include "image_reader.h"
#include "image_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kickstage::Bytes file(data, data + size);
  try {
    kickstage::Image_contents c = kickstage::read_image(file, "fuzz.img");
    // Every module the reader reports lies inside the file.
    for (const kickstage::Image_module& m : c.modules)
      if (m.data_offset > file.size() || m.size > file.size() - m.data_offset) {
        fprintf(stderr, "module %u data outside the file\n", m.index);
        __builtin_trap();
      }
  } catch (const kickstage::Tool_error&) {
  }
  try {
    kickstage::read_signature(data, size, "fuzz.img");
  } catch (const kickstage::Tool_error&) {
  }
  return 0;
}
