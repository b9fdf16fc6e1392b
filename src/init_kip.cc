/*
 * Locates a node's kernel info page in the loaded kernel and writes the boot data into it.
 * find_kip asks the ELF node records first and falls back to a memory scan when the kernel has no
 * such segment. init_kip checks that the page has room for the descriptors, writes the RAM entries
 * followed by the region entries, then fills in the module info address, entry points and board
 * name. Strings copied to a further page belong there before init_kip runs, because strings_pos
 * limits the descriptor room.
 */
#include "init_kip.h"

#include <string.h>

#include "console.h"
#include "elf_loader.h"
#include "kassert.h"
#include "page.h"
#include "phys.h"
#include "platform_if.h"
#include "ram.h"

namespace {

constexpr uint64_t Desc_low_bits = UQ_MD_GRAIN - 1;

// Kernels that do not mark their KIP: a page-aligned magic in a Kern region.
uq_kernel_info_t* scan_kern_regions_for_magic() {
  for (const Region* e = regions.begin(); e != regions.end(); ++e) {
    if (e->type() != Region::Kern)
      continue;
    uint64_t p = page_round_up(e->begin());
    // The second condition ends the scan if rounding up or stepping wraps p past the top of the
    // address space.
    for (; p < e->end() && p >= e->begin(); p += UQ_KIP_PAGE_SIZE) {
      uint32_t magic;
      memcpy(&magic, phys_to_virt(p), sizeof magic);
      if (magic == UQ_KIP_MAGIC) {
        printf("  found kernel info page at %lx\n", (unsigned long)p);
        return phys_to<uq_kernel_info_t>(p);
      }
    }
  }
  panic("could not find kernel info page, maybe your kernel is too old");
}

uint8_t* kip_bytes(uq_kernel_info_t* kip) { return reinterpret_cast<uint8_t*>(kip); }
const uint8_t* kip_bytes(const uq_kernel_info_t* kip) {
  return reinterpret_cast<const uint8_t*>(kip);
}

// strings_pos counts units of 16 bytes, so 0x20 means offset 0x200.
uint64_t strings_offset(const uq_kernel_info_t* kip) { return 16ull * kip->strings_pos; }

// Where the descriptors must end: the version strings if they follow the
// descriptors, and in any case the end of the page.
uint64_t descriptor_room_end(const uq_kernel_info_t* kip) {
  uint64_t strings = strings_offset(kip);
  // Strings in front of the descriptors set no limit. With descriptors at 0x400, strings at 0x800
  // end the room there, while strings at 0x200 leave it open to the page end.
  if (strings >= kip->desc_offset && strings < UQ_KIP_PAGE_SIZE)
    return strings;
  return UQ_KIP_PAGE_SIZE;
}

// Has to apply the same filter as the writing loops in init_kip, or the room check would not match
// what is stored.
unsigned count_descriptors(const Region_list* ram, const Region_list* regions) {
  unsigned n = unsigned(ram->count());
  Mem_desc unused;
  for (const Region* e = regions->begin(); e != regions->end(); ++e)
    if (region_descriptor(*e, &unused))
      ++n;
  return n;
}

void store_descriptor(uint8_t* at, const Mem_desc& d) { memcpy(at, &d, sizeof d); }

}  // namespace

uq_kernel_info_t* find_kip(const Module_view& kernel, uint64_t kernel_offset, unsigned node) {
  constexpr Node_records pages = {Seg_kind_kip, UQ_KIP_PAGE_SIZE, sizeof(uq_kernel_info_t),
                                  alignof(uq_kernel_info_t), offsetof(uq_kernel_info_t, node), 1};
  uint64_t at;
  switch (find_node_record(kernel, kernel_offset, pages, node, &at)) {
  // The scan knows nothing of nodes: it takes the first magic it meets and panics if there is
  // none. A null result therefore comes from Not_found.
  case Node_record_search::No_segment: return scan_kern_regions_for_magic();
  case Node_record_search::Not_found: return nullptr;
  case Node_record_search::Found: break;
  }
  auto* kip = phys_to<uq_kernel_info_t>(at);
  printf("  found node %u kernel info page (via ELF) at 0x%lx\n", node, (unsigned long)at);
  return kip;
}

Kip_strings::Kip_strings(const uq_kernel_info_t* kip)
    : _at(reinterpret_cast<const char*>(kip_bytes(kip) + strings_offset(kip))),
      _page_end(reinterpret_cast<const char*>(kip_bytes(kip) + UQ_KIP_PAGE_SIZE)) {}

size_t Kip_strings::length_here() const {
  size_t n = strnlen(_at, size_t(_page_end - _at));
  // When n equals the bytes left, no terminator was found before the page end.
  if (_at + n == _page_end)
    panic("Kernel info page: feature strings run past the end of the page");
  return n;
}

void Kip_strings::skip_version_string() { _at += length_here() + 1; }

// At the end string the walk does not advance, so further calls return null again and *length
// stays unwritten.
const char* Kip_strings::next(size_t* length) {
  size_t n = length_here();
  if (n == 0)
    return nullptr;
  const char* s = _at;
  _at += n + 1;
  if (length)
    *length = n;
  return s;
}

void copy_kip_version_strings(const uq_kernel_info_t* first, uq_kernel_info_t* kip) {
  Kip_strings strings(first);
  const char* begin = strings.position();
  while (strings.next()) {
  }
  memcpy(kip_bytes(kip) + strings_offset(first), begin, size_t(strings.position() - begin));
  kip->strings_pos = first->strings_pos;
}

Mem_desc ram_descriptor(const Region& r) {
  // Rounds inward, so that partly covered grains are not reported as usable. If the grain were
  // 0x1000, a region from 0x1200 to 0x5aff would become 0x2000 to 0x4fff.
  uint64_t start = (r.begin() + Desc_low_bits) & ~Desc_low_bits;
  uint64_t last = ((r.end() + 1) & ~Desc_low_bits) - 1;
  return {start | UQ_MD_RAM, last};
}

bool region_descriptor(const Region& r, Mem_desc* desc) {
  uint64_t type;
  bool with_sub_type = true;
  switch (r.type()) {
  case Region::Gap:
  case Region::Boot:
  case Region::Ram: return false;
  case Region::Pivrax: type = UQ_MD_ROOT_PAGER; with_sub_type = false; break;
  case Region::Info: type = UQ_MD_INFO; break;
  case Region::Root: type = UQ_MD_ROOT_TASK; break;
  case Region::Arch: type = UQ_MD_ARCH; break;
  case Region::Kern:
  default: type = UQ_MD_RESERVED; with_sub_type = false; break;
  }
  uint64_t sub = with_sub_type ? (r.sub_type() & 0xfu) : 0;
  // Rounds outward, unlike ram_descriptor, so the whole region is covered. The cleared address
  // bits carry the type, the sub type from bit 4 and the flag from bit 8: flag 1 with sub type 3
  // adds 0x130 to the type.
  desc->low = (r.begin() & ~Desc_low_bits) | (uint64_t(r.desc_flag()) << 8) | (sub << 4) | type;
  desc->high = r.end() | Desc_low_bits;
  return true;
}

void init_kip(uq_kernel_info_t* uqi, boot_info_t* boot_info, uqutil_uqmod_info* mbi,
              Region_list* ram, Region_list* regions) {
  if ((uqi->version & UQ_KIP_VERSION_MASK) != UQ_KIP_VERSION)
    panic("cannot load kernels other than Tembra");

  uint8_t* md = kip_bytes(uqi) + uqi->desc_offset;
  // Descriptors start behind the fixed structure, so storing them does not overwrite its fields.
  kassert((unsigned long)md - (unsigned long)uqi >= sizeof(*uqi));

  // No count and no end mark: the kernel's page must have room for all.
  unsigned needed = count_descriptors(ram, regions);
  uint64_t room_end = descriptor_room_end(uqi);
  // Compared before subtracting, as the unsigned difference would wrap to a huge room if
  // desc_offset lay past the page.
  uint64_t room = room_end > uqi->desc_offset
                      ? (room_end - uqi->desc_offset) / sizeof(Mem_desc) : 0;
  if (needed > room)
    panic("Kernel info page has room for %u memory descriptors, need %u", unsigned(room), needed);

  for (const Region* e = ram->begin(); e != ram->end(); ++e) {
    store_descriptor(md, ram_descriptor(*e));
    md += sizeof(Mem_desc);
  }
  for (const Region* e = regions->begin(); e != regions->end(); ++e) {
    Mem_desc d;
    if (!region_descriptor(*e, &d))
      continue;
    store_descriptor(md, d);
    md += sizeof(Mem_desc);
  }

  uqi->mbi = loader_to_phys(mbi);
  uqi->root_pager_entry = boot_info->pivrax_ip;
  printf("  Pivrax config    node: %d   ip:%08lx\n", uqi->node,
         (unsigned long)uqi->root_pager_entry);
  uqi->root_task_entry = boot_info->roottask_ip;
  printf("  Roottask config  node: %d   ip:%08lx\n", uqi->node,
         (unsigned long)uqi->root_task_entry);

  strncpy(uqi->platform_name, current_board().name, sizeof uqi->platform_name - 1);
  uqi->platform_name[sizeof uqi->platform_name - 1] = 0;
}
