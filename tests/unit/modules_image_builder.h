#pragma once
// Builds module information directly in mapped memory, at the addresses a
// test chooses, and points the loader at it; module data get contents that
// tell every module and byte apart.
#include <cstring>
#include <string>
#include <vector>

#include "phys.h"
#include "boot_image.h"
#include "hw_host.h"

namespace modules_test {

struct Test_module {
  unsigned kind = 0;
  std::string name = "mod";
  std::string cmdline{};           // empty: the name
  uint64_t data = 0;               // address of the data
  uint32_t size = 0;
  std::vector<uint8_t> attr_block{}; // "ATTR" + entries + end byte; empty: none
  bool write_data = true;
};

inline uint8_t pattern(unsigned module, uint64_t k) {
  return uint8_t((k * 131 + module * 29 + (k >> 8) * 7 + 1) & 0xFF);
}

inline void fill_pattern(uint64_t addr, uint32_t size, unsigned module) {
  auto* p = phys_to<uint8_t>(addr);
  for (uint64_t k = 0; k < size; ++k)
    p[k] = pattern(module, k);
}

// First offset where the data at addr differ from module's pattern, or -1.
inline long long pattern_mismatch(uint64_t addr, uint32_t size, unsigned module) {
  const auto* p = phys_to<const uint8_t>(addr);
  for (uint64_t k = 0; k < size; ++k)
    if (p[k] != pattern(module, k))
      return (long long)k;
  return -1;
}

// An attribute block with one-byte lengths.
inline std::vector<uint8_t> attrs(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<uint8_t> b = {'A', 'T', 'T', 'R'};
  for (const auto& [k, v] : kv) {
    b.push_back(0x80);
    b.push_back(uint8_t(k.size()));
    b.push_back(uint8_t(v.size()));
    b.insert(b.end(), k.begin(), k.end());
    b.insert(b.end(), v.begin(), v.end());
  }
  b.push_back(0);
  return b;
}

// Header, entries, strings (loader command line, then name, command line and
// two digests per module), then the attribute blocks, from hdr on. Returns
// one past the last byte written.
inline uint64_t write_modinfo(uint64_t hdr, const std::vector<Test_module>& mods,
                              const std::string& loader_cmdline = "kickstage") {
  auto* h = phys_to<Modinfo_header>(hdr);
  memset(h, 0, sizeof *h);
  memcpy(h->magic, modinfo_hdr_magic, 32);
  h->count = uint32_t(mods.size());
  h->entries_offset = sizeof(Modinfo_header);
  uint64_t pos = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * mods.size();
  h->cmdline_offset = pos - hdr;
  auto put = [&](const std::string& s) {
    uint64_t at = pos;
    memcpy(phys_to<void>(pos), s.c_str(), s.size() + 1);
    pos += s.size() + 1;
    return at;
  };
  put(loader_cmdline);
  std::vector<uint64_t> entry_at;
  for (size_t i = 0; i < mods.size(); ++i) {
    const Test_module& m = mods[i];
    uint64_t e_addr = hdr + sizeof(Modinfo_header) + sizeof(Modinfo_entry) * i;
    auto* e = phys_to<Modinfo_entry>(e_addr);
    memset(e, 0, sizeof *e);
    memcpy(e->magic, modinfo_mod_magic, 32);
    e->flags = m.kind;
    e->data_offset = int64_t(m.data - e_addr);
    e->size = e->size_uncompressed = m.size;
    e->name_offset = put(m.name) - e_addr;
    e->cmdline_offset = put(m.cmdline.empty() ? m.name : m.cmdline) - e_addr;
    e->md5_compressed_offset = put("d41d8cd98f00b204e9800998ecf8427e") - e_addr;
    e->md5_offset = put("00000000000000000000000000000000") - e_addr;
    entry_at.push_back(e_addr);
  }
  for (size_t i = 0; i < mods.size(); ++i) {
    if (mods[i].attr_block.empty())
      continue;
    auto* e = phys_to<Modinfo_entry>(entry_at[i]);
    e->attrs_offset = pos - entry_at[i];
    memcpy(phys_to<void>(pos), mods[i].attr_block.data(), mods[i].attr_block.size());
    pos += mods[i].attr_block.size();
  }
  for (size_t i = 0; i < mods.size(); ++i)
    if (mods[i].write_data)
      fill_pattern(mods[i].data, mods[i].size, unsigned(i));
  return pos;
}

// The PE headers at the image's first byte as far as the loader reads them:
// the image is size_of_image bytes long in memory. "PE\0\0" is at Pe_at.
constexpr uint32_t Pe_at = 0x80;
inline uint64_t size_of_image_field(uint64_t image_start) {
  return image_start + Pe_at + pe_optional_header_at + pe_size_of_image_at;
}
inline void write_pe_header(uint64_t image_start, uint32_t size_of_image) {
  auto* p = phys_to<uint8_t>(image_start);
  constexpr uint32_t pe = Pe_at;
  memset(p, 0, pe + pe_optional_header_at + pe_size_of_image_at + 4);
  p[0] = 'M';
  p[1] = 'Z';
  memcpy(p + pe_header_offset_at, &pe, 4);
  memcpy(p + pe, pe_signature, 4);
  memcpy(p + pe + pe_optional_header_at, &pe32_plus_magic, 2);
  memcpy(p + pe + pe_optional_header_at + pe_size_of_image_at, &size_of_image, 4);
}

// Fills the loader's image info header as the image tool would for an image
// starting at image_start and image_size bytes long, and runs
// init_modules_infos.
inline void boot_image_at(uint64_t image_start, uint64_t hdr, uint32_t image_size = 64 << 20) {
  write_pe_header(image_start, image_size);
  Image_info_header& i = kickstage_image_info;
  i.fill_mark = image_info_filled;
  i.reserved_28 = 3;
  i.image_base = 0;
  i.own_end = 0x1000;
  i.module_area = 0x2000;
  i.extra_addr = 0;
  i.modinfo_offset = hdr - image_start;
  i.image_attrs_offset = 0x2000;
  host::set_loader_image_bounds(image_start, image_start + 0x1000);
  init_modules_infos();
}

}  // namespace modules_test
