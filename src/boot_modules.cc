#include "boot_modules.h"

#include "boot_image.h"
#include "console.h"
#include "ram.h"

const char module_region_name[] = ".Module";
const char modinfo_region_name[] = ".modinfo";
const char mbi_region_name[] = ".mbi_rt";

Memory_manager memory_manager = {&ram, &regions, nullptr};

namespace {

// Attribute blocks outside the range up to the end mark (placed behind the
// module data, say) become ".modinfo" regions of their own, so that neither
// the module moves nor the segments overwrite them; a block several modules
// share is reserved once.
void reserve_detached_attr_blocks() {
  const uint64_t info_first = loader_to_phys(mod_header);
  const Modinfo_entry* e = modinfo_entries();
  for (uint32_t i = 0; i < mod_header->count; ++i, ++e) {
    uint64_t first, end;
    if (!detached_attr_block(e, info_first, mod_info_end, &first, &end))
      continue;
    Region block = Region::start_size(first, end - first, modinfo_region_name, Region::Boot, 0);
    const Region* known = regions.find(block);
    if (known && known->name() == modinfo_region_name && known->contains(block))
      continue;
    regions.add(block);
  }
}

}  // namespace

unsigned Boot_modules_image_mode::module_count() { return mod_header->count; }

Module_view Boot_modules_image_mode::module_at(unsigned index, bool) {
  const Modinfo_entry* e = modinfo_entries() + index;
  uint64_t start = module_data(e);
  return {start, start + e->size, module_name(e), module_attrs(e)};
}

int Boot_modules_image_mode::find_module_of_kind(unsigned kind, unsigned node) {
  const Modinfo_entry* e = modinfo_entries();
  for (uint32_t i = 0; i < mod_header->count; ++i, ++e)
    if (module_kind(e) == kind && module_serves_node(e, node))
      return int16_t(i);  // indices are 16-bit, handed out sign-extended
  return -1;
}

void Boot_modules_image_mode::reserve_regions() {
  // The whole module information, up to its end mark.
  regions.add(Region::start_size(loader_to_phys(mod_header), mod_info_end - loader_to_phys(mod_header),
                                 modinfo_region_name, Region::Boot, 0));
  reserve_detached_attr_blocks();
  const Modinfo_entry* e = modinfo_entries();
  for (uint32_t i = 0; i < mod_header->count; ++i, ++e) {
    if (e->size == 0)
      panic(empty_module_format, uint16_t(i), module_name(e));
    regions.add(Region::start_size(module_data(e), e->size, module_region_name, Region::Boot,
                                   int16_t(i)));
  }
}

void Boot_modules_image_mode::relocate_module(unsigned index, uint64_t dest) {
  Modinfo_entry* e = modinfo_entries() + index;
  move_module(index, dest, module_data(e), e->size);
  e->data_offset = int64_t(dest - loader_to_phys(e));
}
