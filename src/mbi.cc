/*
 * Builds the boot information for the root task in one page-rounded block of free RAM.
 * construct_mbi adds up the size, enters the block in "regions" as taken, and then lets the
 * modules move to their final places. The records are written last, because they store the
 * addresses the modules have after the move. Strings go behind the records through a cursor that
 * advances by the same slot size the first step added up.
 */
#include "mbi.h"

#include <string.h>

#include "boot_image.h"
#include "boot_modules.h"
#include "kassert.h"
#include "page.h"
#include "phys.h"
#include "ram.h"

namespace {

// Copies text into the string area at *strings (a physical address) and
// advances past its slot; returns the copy's address.
uint64_t put_string(uint64_t* strings, const char* text) {
  uint64_t len = strlen(text);
  uint64_t at = *strings;
  // The zero byte is copied too. A text of 8 characters fills 9 bytes of a 16-byte slot, and the
  // rest stays zero from the memset in construct_mbi.
  memcpy(phys_to_virt(at), text, len + 1);
  *strings += mbi_string_slot(len);
  return at;
}

bool is_boot_kind(unsigned kind) {
  return kind == Kind_kernel || kind == Kind_root_pager || kind == Kind_root_task;
}

}  // namespace

uqutil_uqmod_info* Boot_modules_image_mode::construct_mbi(unsigned long mod_addr,
                                                           const Internal_module_list& internal_list) {
  unsigned long mod_count = mod_header->count + internal_list.count;
  kassert_at(mod_count >= 1, "src/boot_modules", 750,
             "virtual uqutil_uqmod_info* Boot_modules_image_mode::construct_mbi(long unsigned int, "
             "const Internal_module_list&)");

  const Modinfo_entry* entries = modinfo_entries();
  uint64_t size = sizeof(uqutil_uqmod_info) + sizeof(Mbi_module) * mod_count;
  for (uint32_t i = 0; i < mod_header->count; ++i)
    size += mbi_string_slot(strlen(module_cmdline(entries + i)));
  for (const Internal_module* m = internal_list.head; m; m = m->next)
    size += mbi_string_slot(strlen(m->name));
  uint64_t rounded = page_round_up(size);

  uint64_t block = search_free_ram(rounded, 0, ~0ull, 12, -1);
  if (!block)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", (unsigned long)rounded);
  regions.add(Region::start_size(block, rounded, mbi_region_name, Region::Root, 7, false));

  auto* mbi = phys_to<uqutil_uqmod_info>(block);
  memset(mbi, 0, size);
  mbi->mods_ptr = block + sizeof(uqutil_uqmod_info);
  // Counts only the image's modules for now; the last loop uses it as the next free record and
  // raises it for each internal module.
  mbi->mods_count = mod_header->count;

  for (uint32_t i = 0; i < mod_header->count; ++i)
    if (entries[i].size == 0)
      panic(empty_module_format, uint16_t(i), module_name(entries + i));

  relocate_modules_above(mod_addr);
  finish_module_regions();

  auto* records = phys_to<Mbi_module>(mbi->mods_ptr);
  uint64_t strings = mbi->mods_ptr + sizeof(Mbi_module) * mod_count;
  unsigned record = 0;
  // Kernel, root pager and root task get the first records and the other modules follow, each
  // group in image order. The two passes together take each entry once, so record ends at
  // mod_header->count, where the internal modules go on.
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t i = 0; i < mod_header->count; ++i) {
      const Modinfo_entry* e = entries + i;
      if (is_boot_kind(module_kind(e)) != (pass == 0))
        continue;
      Mbi_module& r = records[record++];
      r.cmdline = put_string(&strings, module_cmdline(e));
      r.start = module_data(e);
      r.end = r.start + e->size;
      r.flags = module_kind(e);
    }

  for (Internal_module* m = internal_list.head; m; m = m->next) {
    Mbi_module& r = records[mbi->mods_count++];
    r.cmdline = put_string(&strings, m->name);
    m->fill_record(r);
    r.flags = 0;
  }
  return mbi;
}
