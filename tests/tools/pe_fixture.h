#pragma once
// A small synthetic loader file: a flat PE32+ image (file offset = RVA, as the
// loader's own build lays it out) with code, data holding an unfilled image
// info header, and optional further sections.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_image.h"

namespace pe_fixture {

struct Section {
  std::string name;
  uint32_t virtual_size;
  uint32_t raw_size;
  uint32_t characteristics = 0xC0000040;  // initialised data, read, write
};

struct Options {
  std::vector<Section> sections = {
      {".text", 0x1800, 0x1800, 0x60000020},
      {".data", 0x900, 0x900},
  };
  unsigned info_section = 1;       // where the image info header goes; ~0u: nowhere
  uint32_t info_offset = 0x40;     // inside that section
  bool checksum = false;           // write a nonzero checksum field
};

constexpr uint32_t Headers = 0x1000;
constexpr uint32_t Section_alignment = 0x1000;
constexpr uint32_t File_alignment = 0x200;
constexpr uint64_t Opt_offset = 0x40 + 24;

inline uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline void put(std::vector<uint8_t>& b, uint64_t off, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    b[off + i] = uint8_t(v);
}
inline uint64_t get(const std::vector<uint8_t>& b, uint64_t off, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = (v << 8) | b[off + i];
  return v;
}

// Section n's virtual address in a file made with these options.
inline uint32_t section_rva(const Options& o, unsigned n) {
  uint32_t va = Headers;
  for (unsigned i = 0; i < n; ++i)
    va = align(va + std::max(o.sections[i].virtual_size, o.sections[i].raw_size), Section_alignment);
  return va;
}

inline std::vector<uint8_t> make_loader(const Options& o = {}) {
  unsigned n = unsigned(o.sections.size());
  uint32_t end = section_rva(o, n);
  uint32_t file_end = Headers;
  for (unsigned i = 0; i < n; ++i)
    if (o.sections[i].raw_size)
      file_end = section_rva(o, i) + o.sections[i].raw_size;
  std::vector<uint8_t> f(file_end, 0);
  f[0] = 'M';
  f[1] = 'Z';
  put(f, 0x3C, 4, 0x40);
  memcpy(&f[0x40], "PE\0\0", 4);
  put(f, 0x44, 2, 0xAA64);  // machine
  put(f, 0x46, 2, n);
  put(f, 0x54, 2, 240);     // optional header size: PE32+ with 16 directories
  put(f, 0x56, 2, 0x0206);
  uint64_t opt = Opt_offset;
  put(f, opt, 2, 0x20B);
  put(f, opt + 4, 4, o.sections[0].raw_size);  // SizeOfCode
  uint32_t init = 0;
  for (unsigned i = 1; i < n; ++i)
    init += o.sections[i].raw_size;
  put(f, opt + 8, 4, init);
  put(f, opt + 16, 4, Headers);                 // entry point
  put(f, opt + 20, 4, Headers);                 // BaseOfCode
  put(f, opt + 24, 8, 0);                       // ImageBase
  put(f, opt + 32, 4, Section_alignment);
  put(f, opt + 36, 4, File_alignment);
  put(f, opt + 56, 4, end);                     // SizeOfImage
  put(f, opt + 60, 4, 0x400);                   // SizeOfHeaders
  put(f, opt + 64, 4, o.checksum ? 0x1234 : 0);
  put(f, opt + 68, 2, 10);                      // EFI application
  put(f, opt + 108, 4, 16);
  uint64_t table = opt + 240;
  for (unsigned i = 0; i < n; ++i) {
    const Section& s = o.sections[i];
    uint64_t h = table + 40 * i;
    memcpy(&f[h], s.name.data(), std::min<size_t>(8, s.name.size()));
    put(f, h + 8, 4, s.virtual_size);
    put(f, h + 12, 4, section_rva(o, i));
    put(f, h + 16, 4, s.raw_size);
    put(f, h + 20, 4, s.raw_size ? section_rva(o, i) : 0);
    put(f, h + 36, 4, s.characteristics);
    for (uint32_t k = 0; k < s.raw_size; ++k)  // recognisable contents
      f[section_rva(o, i) + k] = uint8_t(0xA0 + i + k * 7);
  }
  if (o.info_section < n) {
    uint32_t at = section_rva(o, o.info_section) + o.info_offset;
    memset(&f[at], 0, sizeof(Image_info_header));
    memcpy(&f[at], image_info_magic, sizeof image_info_magic);
  }
  return f;
}

// A dynamic table at file offset at (DT_RELA rela, DT_RELASZ, DT_RELAENT 24,
// DT_NULL) and, at rela, records relocation records, as the loader's link
// leaves them: DT_RELA marks where the loader's own part ends.
inline void put_dynamic_table(std::vector<uint8_t>& l, uint64_t at, uint64_t rela, unsigned records) {
  uint64_t table[] = {7, rela, 8, 24u * records, 9, 24, 0, 0};
  for (unsigned i = 0; i < 8; ++i)
    put(l, at + 8 * i, 8, table[i]);
  for (unsigned i = 0; i < records; ++i) {
    put(l, rela + 24 * i, 8, 0x3000 + 8 * i);
    put(l, rela + 24 * i + 8, 8, 1027);  // R_AARCH64_RELATIVE
    put(l, rela + 24 * i + 16, 8, 0x1000);
  }
}

// File offset of the image info header in a file made with these options.
inline uint32_t info_offset(const Options& o = {}) {
  return section_rva(o, o.info_section) + o.info_offset;
}

}  // namespace pe_fixture
