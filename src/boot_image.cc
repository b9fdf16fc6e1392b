#include "boot_image.h"

#include <string.h>

#include "console.h"
#include "ram.h"

// Initialised data (the magic keeps it out of zero-filled memory), so the
// image tool finds and fills it in the linked file.
__attribute__((used, aligned(8))) Image_info_header kickstage_image_info = {
    "<< Orvu Kickstage Image Info >>", 0, 0, 0, 0, 0, 0, 0, 0, 0};

Modinfo_header* mod_header;
uint64_t mod_info_end;

namespace {

// The header is written after linking; hide its link-time contents from the
// optimiser and read and write it byte by byte.
uint8_t* image_info_bytes() {
  uint8_t* p = reinterpret_cast<uint8_t*>(&kickstage_image_info);
  asm("" : "+r"(p));
  return p;
}

void adjust(uint8_t* field, uint64_t delta) { store_le64(field, load_le(field, 8) + delta); }

// One past the end byte of an attribute block.
uint64_t attr_block_end(const uint8_t* attrs) {
  Attr_entry e;
  const uint8_t* p = attrs;
  while (attr_decode(p, &e, &p)) {
  }
  return loader_to_phys(p) + 1;
}

}  // namespace

void init_modules_infos() {
  uint8_t* h = image_info_bytes();
  uint64_t real_start = loader_image_bounds().first;
  uint64_t delta = real_start - load_le(h + offsetof(Image_info_header, image_base), 8);
  store_le64(h + offsetof(Image_info_header, image_base), real_start);
  adjust(h + offsetof(Image_info_header, own_end), delta);
  adjust(h + offsetof(Image_info_header, module_area), delta);
  if (load_le(h + offsetof(Image_info_header, extra_addr), 8))
    adjust(h + offsetof(Image_info_header, extra_addr), delta);

  uint64_t modinfo_offset = load_le(h + offsetof(Image_info_header, modinfo_offset), 8);
  if (load_le(h + offsetof(Image_info_header, fill_mark), 4) == 0 ||
      load_le(h + offsetof(Image_info_header, own_end), 8) == 0 ||
      load_le(h + offsetof(Image_info_header, module_area), 8) == 0 || modinfo_offset == 0)
    panic("kickstage ELF file post-processing did not run");

  // A header off its 8-byte boundary is damage the check reports.
  mod_header = phys_to<Modinfo_header>(real_start + modinfo_offset);

  // The end mark covers the strings and the attribute blocks that lie with
  // them: "nodes" is read again after the modules have moved, so the blocks
  // belong to what is reserved (reserve_regions keeps any other block safe
  // as a region of its own).
  mod_info_end = check_module_info(mod_header, loaded_module_area());
}

bool module_attr_block(const Modinfo_entry* e, uint64_t* first, uint64_t* end) {
  const uint8_t* attrs = module_attrs(e);
  if (!attrs)
    return false;
  *first = loader_to_phys(attrs) - sizeof attr_block_magic;
  *end = attr_block_end(attrs);
  return true;
}

bool detached_attr_block(const Modinfo_entry* e, uint64_t info_first, uint64_t info_end, uint64_t* first,
                         uint64_t* end) {
  return module_attr_block(e, first, end) && (*first < info_first || *end > info_end);
}

const uint8_t* module_attrs(const Modinfo_entry* e) {
  const uint8_t* p = phys_to<const uint8_t>(at_offset(e, e->attrs_offset));
  if (memcmp(p, attr_block_magic, sizeof attr_block_magic) != 0)
    return nullptr;
  return p + sizeof attr_block_magic;
}

bool attr_decode(const uint8_t* p, Attr_entry* entry, const uint8_t** next) {
  uint8_t h = p[0];
  if (!(h & attr_entry_mark))
    return false;
  Attr_entry_head head = attr_entry_head(h);
  entry->key_len = head.key_len(p);
  entry->value_len = head.value_len(p);
  entry->key = p + head.size();
  entry->value = entry->key + entry->key_len;
  *next = entry->value + entry->value_len;
  return true;
}

bool attr_find(const uint8_t* attrs, const char* key, uint64_t key_len, Attr_entry* found) {
  Attr_entry e;
  const uint8_t* next;
  for (const uint8_t* p = attrs; attr_decode(p, &e, &next); p = next)
    if (e.key_len == key_len && memcmp(e.key, key, key_len) == 0) {
      *found = e;
      return true;
    }
  return false;
}
