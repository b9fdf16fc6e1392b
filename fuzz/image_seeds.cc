// Writes the seeds of the image reader's fuzz target into the directory
// given: small boot images packed by the image tool's library from the test
// loader fixture, one with a few modules and attributes, one with a single
// module, and copies whose offsets lie near 2^64, where sums wrap around.
#include <cstddef>
#include <cstdio>
#include <string>

#include "board/s32g/s32g_board.h"
#include "boot_image.h"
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
  in.image_attrs = kickstage::image_attrs_for({.date = "2024-08-24 14:50:25 UTC +0000"}, s32g::board);

  kickstage::Pack_input single = in;
  single.modules = {module(1, "kernel", 0x10, "")};
  in.modules = {
      module(1, "kernel", 0x300, "-serial_esc"),
      module(2, "pager", 1, ""),
      module(3, "task", 0x120, "-v", {{"reloc", "y"}, {"nodes", "0:2-3"}}),
      module(0, "hello.cfg", 0x14, "", {{"nodes", ""}}),
  };
  kickstage::Packed_image four = kickstage::pack_image(in);
  bool ok = write(dir + "/four_modules.img", four.file) &&
            write(dir + "/one_module.img", kickstage::pack_image(single).file);
  // The first entry's offsets, and the header's, near the top of the
  // address space: each reaches back into the file only by wrapping.
  uint64_t entry = four.modinfo_offset + sizeof(Modinfo_header);
  const struct {
    const char* name;
    uint64_t at;
    uint64_t value;
  } near_top[] = {
      {"attrs_near_2_64", entry + offsetof(Modinfo_entry, attrs_offset), ~0ull - entry + 0x10},
      {"attrs_all_ones", entry + offsetof(Modinfo_entry, attrs_offset), ~0ull},
      {"name_near_2_64", entry + offsetof(Modinfo_entry, name_offset), ~0ull - entry + 0x40},
      {"data_near_2_64", entry + offsetof(Modinfo_entry, data_offset), ~0ull - 0xfff},
      {"cmdline_near_2_64", four.modinfo_offset + offsetof(Modinfo_header, cmdline_offset),
       ~0ull - four.modinfo_offset + 0x20},
      {"entries_near_2_64", four.modinfo_offset + offsetof(Modinfo_header, entries_offset), ~0ull - 0x37},
      {"modinfo_near_2_64", four.info_offset + offsetof(Image_info_header, modinfo_offset), ~0ull - 7},
  };
  for (const auto& n : near_top) {
    kickstage::Bytes f = four.file;
    kickstage::put_le(f, n.at, 8, n.value);
    ok = ok && write(dir + "/" + n.name + ".img", f);
  }
  return ok ? 0 : 1;
}
