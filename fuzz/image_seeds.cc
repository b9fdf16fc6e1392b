// Writes the seeds of the image reader's fuzz target into the directory
// given: small boot images packed by the image tool's library from the test
// loader fixture, one with a few modules and attributes, one with a single module.
#include <cstdio>
#include <string>

#include "image_layout.h"
#include "pe_fixture.h"

namespace {

kickstage::Pack_module module(unsigned kind, const char* name, size_t size, const char* args,
                              kickstage::Attrs attrs = {}) {
  kickstage::Pack_module m;
  m.kind = kind;
  m.path = m.name = name;
  m.args = args;
  m.attrs = std::move(attrs);
  for (size_t k = 0; k < size; ++k)
    m.data.push_back(uint8_t(k * 7 + kind));
  return m;
}

bool write(const std::string& path, const kickstage::Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  kickstage::Pack_input in;
  in.loader = pe_fixture::make_loader();
  in.loader_path = "fixture.efi";
  in.image_attrs = kickstage::image_attrs_for({.date = "2024-08-24 14:50:25 UTC +0000"});

  kickstage::Pack_input single = in;
  single.modules = {module(1, "kernel", 0x10, "")};
  in.modules = {
      module(1, "kernel", 0x300, "-serial_esc"),
      module(2, "pager", 1, ""),
      module(3, "task", 0x120, "-v", {{"reloc", "y"}, {"nodes", "0:2-3"}}),
      module(0, "hello.cfg", 0x14, "", {{"nodes", ""}}),
  };
  return write(dir + "/four_modules.img", kickstage::pack_image(in).file) &&
                 write(dir + "/one_module.img", kickstage::pack_image(single).file)
             ? 0
             : 1;
}
