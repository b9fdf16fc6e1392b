#pragma once
// Builds small 64-bit ELF files for the loader tests, each showing one rule
// or one fault, and places them in simulated physical memory as modules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "phys.h"
#include "boot_modules.h"
#include "ram.h"
#include "region.h"
#include "test_text.h"

namespace elf_test {

constexpr uint32_t Pt_load = 1, Pt_dynamic = 2, Pt_kip = 0x10, Pt_options = 0x11;
constexpr uint32_t Pf_x = 1, Pf_w = 2, Pf_r = 4;

struct Segment {
  uint32_t type = Pt_load;
  uint32_t flags = Pf_r | Pf_x;
  uint64_t paddr = 0;
  uint64_t mem_size = 0;
  std::vector<uint8_t> data;  // the file data; its length is the file size
  uint64_t align = 0x1000;
  uint64_t vaddr = 0;         // ignored by the loader; 0 means paddr
  // Fault knobs: a file offset or file size other than where the data lie.
  bool has_offset = false;
  uint64_t offset = 0;
  bool has_file_size = false;
  uint64_t file_size = 0;
};

class Builder {
public:
  uint8_t elf_class = 2;
  uint8_t data_order = 1;
  uint16_t machine = 183;
  // No_entry: the first load segment's address (0 without one), as a
  // program's entry lies in its code.
  static constexpr uint64_t No_entry = ~0ull;
  uint64_t entry = No_entry;
  std::vector<Segment> segments;
  // Fault knobs for the program header table.
  bool has_phoff = false;
  uint64_t phoff = 0;
  uint16_t phentsize = 56;
  bool has_phnum = false;
  uint16_t phnum = 0;
  // Bytes of file data start at this misalignment from an 8-byte boundary.
  unsigned data_misalign = 0;

  Builder& load(uint64_t paddr, uint64_t mem_size, std::vector<uint8_t> data,
                uint64_t align = 0x1000) {
    Segment s;
    s.paddr = paddr;
    s.mem_size = mem_size;
    s.data = std::move(data);
    s.align = align;
    segments.push_back(std::move(s));
    return *this;
  }
  Builder& header(uint32_t type, uint64_t paddr, uint64_t mem_size) {
    Segment s;
    s.type = type;
    s.flags = Pf_r;
    s.paddr = paddr;
    s.mem_size = mem_size;
    s.align = 8;
    segments.push_back(std::move(s));
    return *this;
  }

  uint64_t first_load() const {
    for (const Segment& s : segments)
      if (s.type == 1)
        return s.paddr;
    return 0;
  }

  std::vector<uint8_t> build() const {
    const uint64_t table = 64;
    uint64_t table_size = uint64_t(phentsize < 56 ? 56 : phentsize) * segments.size();
    uint64_t data_at = (table + table_size + 15) & ~15ull;
    std::vector<uint64_t> offsets;
    for (const Segment& s : segments) {
      data_at += data_misalign;
      offsets.push_back(data_at);
      data_at = (data_at + s.data.size() + 15) & ~15ull;
    }
    std::vector<uint8_t> f(data_at, 0);
    f[0] = 0x7f; f[1] = 'E'; f[2] = 'L'; f[3] = 'F';
    f[4] = elf_class;
    f[5] = data_order;
    f[6] = 1;
    put(f, 0x10, uint16_t(2));  // executable
    put(f, 0x12, machine);
    put(f, 0x14, uint32_t(1));
    put(f, 0x18, entry != No_entry ? entry : first_load());
    put(f, 0x20, has_phoff ? phoff : table);
    put(f, 0x34, uint16_t(64));
    put(f, 0x36, phentsize);
    put(f, 0x38, has_phnum ? phnum : uint16_t(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      uint64_t ph = table + i * (phentsize < 56 ? 56 : phentsize);
      put(f, ph + 0x00, s.type);
      put(f, ph + 0x04, s.flags);
      put(f, ph + 0x08, s.has_offset ? s.offset : (s.data.empty() ? 0 : offsets[i]));
      put(f, ph + 0x10, s.vaddr ? s.vaddr : s.paddr);
      put(f, ph + 0x18, s.paddr);
      put(f, ph + 0x20, s.has_file_size ? s.file_size : uint64_t(s.data.size()));
      put(f, ph + 0x28, s.mem_size);
      put(f, ph + 0x30, s.align);
      if (!s.data.empty())
        std::memcpy(f.data() + offsets[i], s.data.data(), s.data.size());
    }
    return f;
  }

private:
  template <typename T> static void put(std::vector<uint8_t>& f, uint64_t at, T v) {
    std::memcpy(f.data() + at, &v, sizeof v);
  }
};

// Data bytes counting up from a seed, so misplaced copies show.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = uint8_t(seed + i * 7);
  return v;
}

// An attribute block with one-byte lengths, as the image tool writes it.
// Returns the first entry behind "ATTR", as a Module_view holds it.
inline const uint8_t* attr_block(std::string& storage,
                                 const std::vector<std::pair<std::string, std::string>>& kv) {
  storage = "ATTR";
  for (const auto& [k, v] : kv) {
    storage += char(0x80);
    storage += char(k.size());
    storage += char(v.size());
    storage += k;
    storage += v;
  }
  storage += '\0';
  return reinterpret_cast<const uint8_t*>(storage.data()) + 4;
}

// Fresh lists with one RAM region; to be called inside an isolated run.
inline void setup_ram(uint64_t begin, uint64_t size) {
  init_region_lists(~0ull);
  ram.add(Region::start_size(begin, size, ".ram", Region::Ram));
}

// Copies a file into memory at addr and, if reserve is set, enters its data
// into "regions" as module data, as module reservation does.
inline Module_view place_module(uint64_t addr, const std::vector<uint8_t>& file, const char* name,
                                const uint8_t* attrs = nullptr, bool reserve = true) {
  std::memcpy(phys_to<void>(addr), file.data(), file.size());
  if (reserve)
    regions.add(Region::start_size(addr, file.size(), module_region_name, Region::Boot, 0));
  return Module_view{addr, addr + file.size(), name, attrs};
}

}  // namespace elf_test

namespace elf_test {

// Simulated RAM of the loader tests, mapped by each test.
constexpr uint64_t Ram_begin = 0x80000000;
constexpr uint64_t Ram_size = 8ull << 20;
constexpr uint64_t Loader_end = 0x80100000;  // ".kickstage" ends below this
constexpr uint64_t Module_at = 0x80600000;

inline const char kickstage_name[] = ".kickstage";

// RAM [Ram_begin, +Ram_size) with the loader's own image at its start.
inline void setup_ram_with_loader() {
  setup_ram(Ram_begin, Ram_size);
  regions.add(Region(Ram_begin, Loader_end - 1, kickstage_name, Region::Boot));
}

// The segments of a loaded kernel as the ELF loader reserves them: its info
// pages and options records are looked for only inside them.
inline void reserve_loaded_kernel(uint64_t begin, uint64_t last) {
  regions.add(Region(begin, last, "kernel", Region::Kern), true);
}

}  // namespace elf_test
