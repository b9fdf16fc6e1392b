#pragma once
// The programs a packed image starts (kernel, root pager, root task), as
// the QEMU run names addresses with them: their ELF files and where they
// run. A root task the loader moved runs at an offset from its link
// addresses; the others run where they are linked.
#include <cstdint>
#include <string>
#include <vector>

#include "image_elf.h"
#include "image_file.h"

namespace kickstage {

struct Image_program {
  unsigned kind;       // Kind_kernel, Kind_root_pager or Kind_root_task
  std::string name;    // the module's name
  Bytes elf;
  Program_info info;   // at its link addresses
  uint64_t offset = 0; // where it runs minus where it is linked
};

// The image's program modules that the loader can start, in module order;
// none for a loader without modules.
std::vector<Image_program> image_programs(const Bytes& loader, const std::string& path);

// The kernel's entry, 0 if the image has no kernel.
uint64_t kernel_entry_of(const std::vector<Image_program>& programs);

}  // namespace kickstage
