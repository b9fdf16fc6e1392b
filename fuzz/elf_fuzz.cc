// Arbitrary module bytes through both loading phases inside simulated RAM,
// as the boot runs them: the module reserved, scan_image, the module moved
// to free RAM, the list merged, load_image; a kernel then also goes through
// the lookup of its kernel info page and the filling of its kernel options
// record (KICKSTAGE_FUZZ_KERNEL_PAGES=0 leaves that out). After every input no byte of
// simulated RAM outside what the loader reserved may have changed: RAM
// starts out as a guard pattern, and every byte outside the "regions"
// entries, the module's first place and its moved copy is compared with it.
//
// Simulated RAM stands at physical 0x20000000 (a window of host memory
// wherever the host maps it). Three bytes of e_ident padding, which the
// loader never reads, are knobs of the harness: byte 13 the node, byte 14
// the image kind (kernel, root pager, root task), bit 0 of byte 15 a
// non-empty "reloc" attribute.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phys.h"
#include "boot_modules.h"
#include "elf_loader.h"
#include "harness.h"
#include "init_kip.h"
#include "kernel_options.h"
#include "phys_mem.h"
#include "ram.h"

namespace {

constexpr uint64_t Ram_begin = 0x20000000;
constexpr uint64_t Ram_size = 4ull << 20;
constexpr uint64_t Ram_end = Ram_begin + Ram_size;  // exclusive
constexpr uint64_t Firmware_begin = Ram_begin + 0x80000;  // a used region
constexpr uint64_t Firmware_size = 0x10000;
constexpr uint64_t Module_at = Ram_begin + 0x300000;
constexpr uint64_t Module_room = Ram_end - Module_at;
constexpr uint64_t Move_above = Ram_begin + 0x100000;
constexpr uint64_t Page = 4096;

const char firmware_name[] = ".firmware";
const char module_name[] = "fuzz.elf";

std::vector<uint8_t> pristine;
bool kernel_pages;

uint8_t* ram_ptr(uint64_t addr) { return phys_to<uint8_t>(addr); }

void setup_once() {
  static bool done;
  if (done)
    return;
  done = true;
  const char* k = getenv("KICKSTAGE_FUZZ_KERNEL_PAGES");
  kernel_pages = !(k && *k == '0');
  if (!host::map_phys(Ram_begin, Ram_size)) {
    fprintf(stderr, "cannot map simulated RAM at %#llx\n", (unsigned long long)Ram_begin);
    fuzz::fault("no simulated RAM");
  }
  pristine.resize(Ram_size);
  for (uint64_t i = 0; i < Ram_size; ++i)
    pristine[i] = uint8_t(0xA5 ^ (i * 0x9E) ^ (i >> 9));
  memcpy(ram_ptr(Ram_begin), pristine.data(), Ram_size);
}

struct Range {
  uint64_t begin, end;  // [begin, end), inside simulated RAM
};

void allow(std::vector<Range>& allowed, uint64_t begin, uint64_t end_inclusive) {
  uint64_t b = std::max(begin, Ram_begin);
  uint64_t e = end_inclusive >= Ram_end - 1 ? Ram_end : end_inclusive + 1;
  if (end_inclusive < Ram_begin || begin >= Ram_end || b >= e)
    return;
  allowed.push_back({b, e});
}

// Compares every byte outside the allowed ranges with the guard pattern,
// then restores the allowed ranges.
void check_and_restore(std::vector<Range>& allowed) {
  std::sort(allowed.begin(), allowed.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  uint64_t at = Ram_begin;
  auto check_gap = [&](uint64_t gap_end) {
    if (gap_end <= at)
      return;
    const uint8_t* now = ram_ptr(at);
    const uint8_t* was = pristine.data() + (at - Ram_begin);
    if (memcmp(now, was, gap_end - at) != 0) {
      uint64_t i = 0;
      while (now[i] == was[i])
        ++i;
      fprintf(stderr, "write outside reserved memory at %#llx\n",
              (unsigned long long)(at + i));
      fuzz::fault("simulated RAM changed outside the regions the loader reserved");
    }
  };
  for (const Range& r : allowed) {
    check_gap(r.begin);
    at = std::max(at, r.end);
  }
  check_gap(Ram_end);
  for (const Range& r : allowed)
    memcpy(ram_ptr(r.begin), pristine.data() + (r.begin - Ram_begin), r.end - r.begin);
}

const char kernel_cmdline[] = "fuzz.elf -serial_esc -jdb_cmd=go -kmemsize=0x10000 -utest_opts=x";
const uint8_t reloc_attrs[] = {'A', 'T', 'T', 'R', 0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', 'y', 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > Module_room)
    return 0;
  setup_once();

  unsigned node = size > 13 ? data[13] : 0;
  unsigned kind = size > 14 ? data[14] % 3 : 2;
  bool reloc = size > 15 && (data[15] & 1);
  static const Region::Type types[] = {Region::Kern, Region::Pivrax, Region::Root};
  static const char* const labels[] = {"[KERNEL]", "[PIVRAX]", "[ROOTTASK]"};
  uint64_t min_align = kind == 0 ? 0x200000 : 0;

  fuzz::reset_loader_globals();
  ram.add(Region::start_size(Ram_begin, Ram_size, ram_name, Region::Ram));
  regions.add(Region::start_size(Firmware_begin, Firmware_size, firmware_name, Region::Arch));
  memcpy(ram_ptr(Module_at), data, size);
  regions.add(Region::start_size(Module_at, size, module_region_name, Region::Boot, 0));

  std::vector<Range> allowed;
  allow(allowed, Module_at, Module_at + size - 1);
  uint64_t moved_to = 0;

  fuzz::run([&] {
    Module_view view{Module_at, Module_at + size, module_name, reloc ? reloc_attrs + 4 : nullptr};
    uint64_t offset = 0;
    scan_image(view, types[kind], &offset, node, min_align);

    // The modules are packed behind the module address before loading.
    for (Region* r = regions.begin(); r != regions.end();)
      r = r->name() == module_region_name ? regions.remove(r) : r + 1;
    uint64_t rounded = (size + Page - 1) & ~(Page - 1);
    moved_to = search_free_ram(rounded, Move_above, ~0ull, 12, -1);
    if (!moved_to)
      return;  // the boot ends here with the module packing report
    allow(allowed, moved_to, moved_to + rounded - 1);
    move_module(0, moved_to, Module_at, size);
    Boot_modules_image_mode().finish_module_regions();

    Module_view moved{moved_to, moved_to + size, module_name, view.attrs};
    load_image(moved, labels[kind], offset);
    if (kind != 0 || !kernel_pages)
      return;
    if (uq_kernel_info_t* kip = find_kip(moved, offset, node))
      setup_node_kernel_options(moved, offset, node, kip, kernel_cmdline);
  });

  // The firmware's memory is in use, not the loader's to write.
  for (const Region* r = regions.begin(); r != regions.end(); ++r)
    if (r->name() != firmware_name)
      allow(allowed, r->begin(), r->end());
  check_and_restore(allowed);
  return 0;
}
