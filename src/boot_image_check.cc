// Bounds of the module information, checked once before anything uses it:
// images travel, and a damaged one must stop with a message, not a fault.
#include <stdarg.h>
#include <string.h>

#include "boot_image.h"
#include "console.h"
#include "ram.h"

namespace {

constexpr unsigned No_module = ~0u;
constexpr int Name_shown = 40;  // characters of a module's name in a report

// Whom a report is about: the header, or a module (with its name once that
// has been found sound).
struct Owner {
  unsigned index = No_module;
  const char* name = nullptr;
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void damaged(const Owner& who, const char* format, ...) {
  if (who.index == No_module)
    printf("Boot image damaged: module info header: ");
  else if (who.name)
    printf("Boot image damaged: module %u '%.*s': ", who.index, Name_shown, who.name);
  else
    printf("Boot image damaged: module %u: ", who.index);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  panic("%s", "");
}

bool inside(const Image_area& a, uint64_t p, uint64_t len) {
  return p >= a.begin && p <= a.end && len <= a.end - p;
}

// Strings and attribute blocks lie behind the entries: info is that part.
struct Checker {
  Image_area image;
  Image_area info;  // from the end of the entries to the end of the image
  uint64_t info_end;

  void raise(uint64_t end) {
    if (end > info_end)
      info_end = end;
  }

  void string(const Owner& who, const char* field, uint64_t base, uint64_t offset) {
    uint64_t s = base + offset;
    if (!inside(info, s, 1))
      damaged(who, "%s 0x%lx points outside the module information", field, (unsigned long)offset);
    const void* zero = memchr(phys_to<const void>(s), 0, info.end - s);
    if (!zero)
      damaged(who, "%s 0x%lx leads to a string that runs past the end of the image", field,
              (unsigned long)offset);
    raise(loader_to_phys(zero) + 1);
  }

  void attrs(const Owner& who, Modinfo_entry* e) {
    if (e->attrs_offset == 0)
      return;  // the entry's own magic: no attributes
    uint64_t p = at_offset(e, e->attrs_offset);
    if (!inside(info, p, sizeof attr_block_magic))
      damaged(who, "attrs_offset 0x%lx points outside the module information",
              (unsigned long)e->attrs_offset);
    if (memcmp(phys_to<const void>(p), attr_block_magic, sizeof attr_block_magic) != 0) {
      // No attribute block there. The bytes may be module data, and data
      // moved there later could read "ATTR": say "none" the usual way.
      e->attrs_offset = 0;
      return;
    }
    uint64_t q = p + sizeof attr_block_magic;
    for (;;) {
      if (!inside(info, q, 1))
        break;
      uint8_t h = *phys_to<const uint8_t>(q);
      if (!(h & attr_entry_mark))
        return;
      Attr_entry_head head = attr_entry_head(h);
      uint64_t fixed = head.size();
      if (!inside(info, q, fixed))
        break;
      const uint8_t* b = phys_to<const uint8_t>(q);
      uint64_t key_len = head.key_len(b), value_len = head.value_len(b);
      uint64_t room = info.end - q - fixed;
      if (key_len > room || value_len > room - key_len)
        break;
      q += fixed + key_len + value_len;
    }
    damaged(who, "attrs_offset 0x%lx leads to an attribute block that runs past the end of the image",
            (unsigned long)e->attrs_offset);
  }

  void data(const Owner& who, const Modinfo_entry* e, uint64_t info_begin) {
    uint64_t start = module_data(e);
    if (!inside(image, start, e->size))
      damaged(who, "data_offset 0x%lx and size 0x%x put the data outside the image [0x%lx, 0x%lx)",
              (unsigned long)e->data_offset, unsigned(e->size), (unsigned long)image.begin,
              (unsigned long)image.end);
    if (e->size && start < info_end && info_begin < start + e->size)
      damaged(who, "data_offset 0x%lx and size 0x%x put the data over the module information [0x%lx, 0x%lx)",
              (unsigned long)e->data_offset, unsigned(e->size), (unsigned long)info_begin,
              (unsigned long)info_end);
  }
};

}  // namespace

Image_area_status find_loaded_module_area(Image_area* area) {
  Loader_image_bounds own = loader_image_bounds();
  const uint8_t* first = phys_to<const uint8_t>(own.first);
  uint64_t own_size = own.own_end - own.first;
  uint64_t pe = load_le(first + pe_header_offset_at, 4);
  if (first[pe_dos_magic_at] != 'M' || first[pe_dos_magic_at + 1] != 'Z' ||
      pe > own_size || own_size - pe < pe_optional_header_at + pe_size_of_image_at + 4 ||
      memcmp(first + pe, pe_signature, sizeof pe_signature) != 0 ||
      load_le(first + pe + pe_optional_header_at, 2) != pe32_plus_magic)
    return Image_area_status::No_pe_header;
  uint64_t size = load_le(first + pe + pe_optional_header_at + pe_size_of_image_at, 4);
  *area = {own.own_end, own.first + size};
  return size < own_size ? Image_area_status::Too_small : Image_area_status::Ok;
}

Image_area loaded_module_area() {
  Loader_image_bounds own = loader_image_bounds();
  Image_area area;
  switch (find_loaded_module_area(&area)) {
  case Image_area_status::No_pe_header:
    panic("Boot image damaged: no PE32+ header at the image's start 0x%lx", (unsigned long)own.first);
  case Image_area_status::Too_small:
    panic("Boot image damaged: SizeOfImage 0x%lx is smaller than the loader itself (0x%lx bytes)",
          (unsigned long)(area.end - own.first), (unsigned long)(own.own_end - own.first));
  case Image_area_status::Ok:
    break;
  }
  return area;
}

uint64_t check_module_info(Modinfo_header* header, const Image_area& area) {
  const Owner head;
  uint64_t h = loader_to_phys(header);
  if (!inside(area, h, sizeof *header))
    damaged(head, "modinfo_offset puts it at 0x%lx, outside the image [0x%lx, 0x%lx)", (unsigned long)h,
            (unsigned long)area.begin, (unsigned long)area.end);
  if (header->entries_offset & 7)
    damaged(head, "entries_offset 0x%lx is not a multiple of 8", (unsigned long)header->entries_offset);
  uint64_t entries = h + header->entries_offset;
  uint64_t entries_size = uint64_t(header->count) * sizeof(Modinfo_entry);
  if (!inside(area, entries, entries_size) || entries < h + sizeof *header)
    damaged(head, "count %u and entries_offset 0x%lx put the entries outside the image [0x%lx, 0x%lx)",
            header->count, (unsigned long)header->entries_offset, (unsigned long)h, (unsigned long)area.end);

  Checker c{area, {entries + entries_size, area.end}, entries + entries_size};
  c.string(head, "cmdline_offset", h, header->cmdline_offset);
  Modinfo_entry* e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e) {
    Owner who{i};
    c.string(who, "name_offset", loader_to_phys(e), e->name_offset);
    who.name = module_name(e);
    c.string(who, "cmdline_offset", loader_to_phys(e), e->cmdline_offset);
    c.string(who, "md5_compressed_offset", loader_to_phys(e), e->md5_compressed_offset);
    c.string(who, "md5_offset", loader_to_phys(e), e->md5_offset);
    c.attrs(who, e);
  }
  // Attribute blocks between the strings and all module data behind them
  // belong to the module information; one behind module data does not (the
  // module provider reserves it on its own).
  uint64_t data_low = ~0ull;
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e)
    if (module_data(e) >= c.info_end && module_data(e) < data_low)
      data_low = module_data(e);
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e) {
    uint64_t first, end;
    if (module_attr_block(e, &first, &end) && first >= h && end <= data_low)
      c.raise(end);
  }
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e)
    c.data({i, module_name(e)}, e, h);
  return c.info_end;
}
