/*
 * Picks the startable programs out of a packed image and keeps a copy of each ELF with what
 * inspection found, so that callers can look up an entry address after the loader's bytes are
 * gone.
 */
#include "qemu_programs.h"

#include "image_error.h"
#include "image_reader.h"

namespace kickstage {

std::vector<Image_program> image_programs(const Bytes& loader, const std::string& path) {
  std::vector<Image_program> out;
  Image_contents image;
  try {
    image = read_image(loader, path);
  } catch (const Tool_error&) {
    return out;  // a bare loader: nothing packed
  }
  for (const Image_module& m : image.modules) {
    // Without the range check the copy below could read past the loader's bytes.
    if (!is_program_kind(m.kind) || !inside(loader.size(), m.data_offset, m.size))
      continue;
    Image_program p;
    p.kind = m.kind;
    p.name = m.name;
    p.elf.assign(loader.begin() + m.data_offset, loader.begin() + m.data_offset + m.size);
    p.info = inspect_program(p.elf.data(), p.elf.size());
    if (p.info.problem.empty())
      out.push_back(std::move(p));
  }
  return out;
}

uint64_t kernel_entry_of(const std::vector<Image_program>& programs) {
  for (const Image_program& p : programs)
    if (p.kind == Kind_kernel)
      return p.info.entry;
  return 0;
}

}  // namespace kickstage
