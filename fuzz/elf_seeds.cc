// Writes the seeds of the ELF fuzz target into the directory given: small
// images from the test builder, each showing one path of scanning and
// loading in the target's simulated RAM (0x20000000, 4 MiB, a used region
// at +0x80000). Bytes 13 to 15 of e_ident are the target's knobs (node,
// image kind, "reloc").
#include <cstdio>
#include <string>
#include <vector>

#include "elf_builder.h"

namespace {

constexpr uint64_t Ram = 0x20000000;

struct Seed {
  const char* name;
  elf_test::Builder elf;
  unsigned kind;  // 0 kernel, 1 root pager, 2 root task
  bool reloc;
};

elf_test::Builder with_dynamic(elf_test::Builder b, uint64_t paddr) {
  b.header(elf_test::Pt_dynamic, paddr, 0x10);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using elf_test::Builder;
  using elf_test::pattern;

  Builder plain;
  plain.entry = Ram + 0x200000;
  plain.load(Ram + 0x200000, 0x1000, pattern(0x180));

  Builder kernel;
  kernel.entry = Ram + 0x200000;
  kernel.load(Ram + 0x200000, 0x3000, pattern(0x200), 0x200000)
      .header(elf_test::Pt_kip, Ram + 0x201000, 0x1000)
      .header(elf_test::Pt_options, Ram + 0x202000, 0x180);

  Builder over_firmware = with_dynamic(Builder(), Ram + 0x80000);
  over_firmware.entry = Ram + 0x80000;
  over_firmware.load(Ram + 0x80000, 0x2000, pattern(0x100));

  Builder bss;
  bss.load(Ram + 0x180000, 0x800, {});

  Builder two;
  two.data_misalign = 3;
  two.load(Ram + 0x210000, 0x1800, pattern(0x40, 9)).load(Ram + 0x220000, 0x100, pattern(0x30, 5));

  Builder outside;
  outside.load(0x80000000, 0x1000, pattern(0x20));

  Builder shifted = with_dynamic(Builder(), Ram + 0x200000);
  shifted.entry = Ram + 0x200040;
  shifted.load(Ram + 0x200000, 0x1000, pattern(0x80), 0x10000);

  std::vector<Seed> seeds = {
      {"plain", plain, 2, false},
      {"kernel", kernel, 0, false},
      {"over_firmware", over_firmware, 1, true},
      {"bss_only", bss, 2, false},
      {"two_misaligned", two, 1, false},
      {"outside_ram", outside, 2, false},
      {"shifted", shifted, 2, true},
  };
  for (const Seed& s : seeds) {
    std::vector<uint8_t> file = s.elf.build();
    file[14] = uint8_t(s.kind);
    file[15] = s.reloc ? 1 : 0;
    std::string path = std::string(argv[1]) + "/" + s.name + ".elf";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
