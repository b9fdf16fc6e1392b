// Bounds of the module information, checked once before anything uses it:
// images travel, and a damaged one must stop with a message, not a fault.
// The image tool runs the same check over an image it reads.
#include <stdarg.h>
#include <stdio.h>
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

__attribute__((format(printf, 3, 4))) bool damaged(Image_damage* damage, const Owner& who,
                                                   const char* format, ...) {
  char* t = damage->text;
  const size_t room = sizeof damage->text;
  int n;
  if (who.index == No_module)
    n = snprintf(t, room, "module info header: ");
  else if (who.name)
    n = snprintf(t, room, "module %u '%.*s': ", who.index, Name_shown, who.name);
  else
    n = snprintf(t, room, "module %u: ", who.index);
  va_list args;
  va_start(args, format);
  vsnprintf(t + n, room - size_t(n), format, args);
  va_end(args);
  return false;
}

bool inside(const Image_area& a, uint64_t p, uint64_t len) {
  return p >= a.begin && p <= a.end && len <= a.end - p;
}

// Strings and attribute blocks lie behind the entries: info is that part.
struct Checker {
  Image_area image;
  Image_area info;  // from the end of the entries to the end of the image
  uint64_t info_end;
  Image_damage* damage;

  void raise(uint64_t end) {
    if (end > info_end)
      info_end = end;
  }
  // An address as the texts show it.
  unsigned long shown(uint64_t a) const { return (unsigned long)(a - image.shown_shift); }

  bool string(const Owner& who, const char* field, uint64_t base, uint64_t offset) {
    uint64_t s = base + offset;
    if (!inside(info, s, 1))
      return damaged(damage, who, "%s 0x%lx points outside the module information", field,
                     (unsigned long)offset);
    const void* zero = memchr(phys_to<const void>(s), 0, info.end - s);
    if (!zero)
      return damaged(damage, who, "%s 0x%lx leads to a string that runs past the end of the image", field,
                     (unsigned long)offset);
    raise(loader_to_phys(zero) + 1);
    return true;
  }

  // Any readable bytes may be looked at for the mark; only a block that
  // carries it must lie wholly inside the image.
  bool attrs(const Owner& who, Modinfo_entry* e) {
    if (e->attrs_offset == 0)
      return true;  // the entry's own magic: no attributes
    uint64_t p = at_offset(e, e->attrs_offset);
    if (!inside(image, p, sizeof attr_block_magic))
      return damaged(damage, who, "attrs_offset 0x%lx points outside the module information",
                     (unsigned long)e->attrs_offset);
    if (memcmp(phys_to<const void>(p), attr_block_magic, sizeof attr_block_magic) != 0) {
      // No attribute block there. The bytes may be module data, and data
      // moved there later could read "ATTR": say "none" the usual way.
      e->attrs_offset = 0;
      return true;
    }
    uint64_t q = p + sizeof attr_block_magic;
    for (;;) {
      if (!inside(image, q, 1))
        break;
      uint8_t h = *phys_to<const uint8_t>(q);
      if (!(h & attr_entry_mark))
        return true;
      Attr_entry_head head = attr_entry_head(h);
      uint64_t fixed = head.size();
      if (!inside(image, q, fixed))
        break;
      const uint8_t* b = phys_to<const uint8_t>(q);
      uint64_t key_len = head.key_len(b), value_len = head.value_len(b);
      uint64_t room = image.end - q - fixed;
      if (key_len > room || value_len > room - key_len)
        break;
      q += fixed + key_len + value_len;
    }
    return damaged(damage, who, "attrs_offset 0x%lx leads to an attribute block that runs past the end of the image",
                   (unsigned long)e->attrs_offset);
  }

  // A module without data is refused later, by the format's own message.
  bool data(const Owner& who, const Modinfo_entry* e, uint64_t info_begin) {
    if (e->size == 0)
      return true;
    uint64_t start = module_data(e);
    if (!inside(image, start, e->size))
      return damaged(damage, who, "data_offset 0x%lx and size 0x%x put the data outside the image [0x%lx, 0x%lx)",
                     (unsigned long)e->data_offset, unsigned(e->size), shown(image.begin), shown(image.end));
    if (start < info_end && info_begin < start + e->size)
      return damaged(damage, who,
                     "data_offset 0x%lx and size 0x%x put the data over the module information [0x%lx, 0x%lx)",
                     (unsigned long)e->data_offset, unsigned(e->size), shown(info_begin), shown(info_end));
    return true;
  }
};

}  // namespace

bool find_module_area(uint64_t first_byte, uint64_t own_end, Image_area* area, Image_damage* damage) {
  const uint8_t* first = phys_to<const uint8_t>(first_byte);
  uint64_t own_size = own_end - first_byte;
  uint64_t pe = load_le(first + pe_header_offset_at, 4);
  if (first[pe_dos_magic_at] != 'M' || first[pe_dos_magic_at + 1] != 'Z' ||
      pe > own_size || own_size - pe < pe_optional_header_at + pe_size_of_image_at + 4 ||
      memcmp(first + pe, pe_signature, sizeof pe_signature) != 0 ||
      load_le(first + pe + pe_optional_header_at, 2) != pe32_plus_magic) {
    snprintf(damage->text, sizeof damage->text, "no PE32+ header at the image's start 0x%lx",
             (unsigned long)(first_byte - area->shown_shift));
    return false;
  }
  uint64_t size = load_le(first + pe + pe_optional_header_at + pe_size_of_image_at, 4);
  if (size < own_size) {
    snprintf(damage->text, sizeof damage->text,
             "SizeOfImage 0x%lx is smaller than the loader itself (0x%lx bytes)", (unsigned long)size,
             (unsigned long)own_size);
    return false;
  }
  area->begin = own_end;
  area->end = first_byte + size;
  return true;
}

Image_area loaded_module_area() {
  Loader_image_bounds own = loader_image_bounds();
  Image_area area;
  Image_damage damage;
  if (!find_module_area(own.first, own.own_end, &area, &damage))
    panic("Boot image damaged: %s", damage.text);
  return area;
}

bool check_module_info(Modinfo_header* header, const Image_area& area, uint64_t* info_end,
                       Image_damage* damage) {
  const Owner head;
  uint64_t h = loader_to_phys(header);
  const unsigned long shown_h = (unsigned long)(h - area.shown_shift);
  if (h & 7)
    return damaged(damage, head, "modinfo_offset puts it at 0x%lx, not on an 8-byte boundary", shown_h);
  if (!inside(area, h, sizeof *header))
    return damaged(damage, head, "modinfo_offset puts it at 0x%lx, outside the image [0x%lx, 0x%lx)", shown_h,
                   (unsigned long)(area.begin - area.shown_shift), (unsigned long)(area.end - area.shown_shift));
  if (header->entries_offset & 7)
    return damaged(damage, head, "entries_offset 0x%lx is not a multiple of 8",
                   (unsigned long)header->entries_offset);
  uint64_t entries = h + header->entries_offset;
  uint64_t entries_size = uint64_t(header->count) * sizeof(Modinfo_entry);
  if (!inside(area, entries, entries_size) || entries < h + sizeof *header)
    return damaged(damage, head,
                   "count %u and entries_offset 0x%lx put the entries outside the image [0x%lx, 0x%lx)",
                   header->count, (unsigned long)header->entries_offset, shown_h,
                   (unsigned long)(area.end - area.shown_shift));

  Checker c{area, {entries + entries_size, area.end, area.shown_shift}, entries + entries_size, damage};
  if (!c.string(head, "cmdline_offset", h, header->cmdline_offset))
    return false;
  Modinfo_entry* e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e) {
    Owner who{i};
    if (!c.string(who, "name_offset", loader_to_phys(e), e->name_offset))
      return false;
    who.name = module_name(e);
    if (!c.string(who, "cmdline_offset", loader_to_phys(e), e->cmdline_offset) ||
        !c.string(who, "md5_compressed_offset", loader_to_phys(e), e->md5_compressed_offset) ||
        !c.string(who, "md5_offset", loader_to_phys(e), e->md5_offset) || !c.attrs(who, e))
      return false;
  }
  // Attribute blocks between the strings and all module data behind them
  // belong to the module information; one behind module data does not (the
  // module provider reserves it on its own).
  uint64_t data_low = ~0ull;
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e)
    if (e->size && module_data(e) >= c.info_end && module_data(e) < data_low)
      data_low = module_data(e);
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e) {
    uint64_t first, end;
    if (module_attr_block(e, &first, &end) && first >= h && end <= data_low)
      c.raise(end);
  }
  e = phys_to<Modinfo_entry>(entries);
  for (uint32_t i = 0; i < header->count; ++i, ++e)
    if (!c.data({i, module_name(e)}, e, h))
      return false;
  *info_end = c.info_end;
  return true;
}

uint64_t check_module_info(Modinfo_header* header, const Image_area& area) {
  uint64_t end;
  Image_damage damage;
  if (!check_module_info(header, area, &end, &damage))
    panic("Boot image damaged: %s", damage.text);
  return end;
}
