#pragma once
// The boot image inside the loader: the image info header (filled in by the
// image tool after linking), the module info header, the module entries, the
// string area and the attribute blocks. Shared with the host image tool, so
// everything here is plain data and declarations.
#include "byte_order.h"
#include "phys.h"
#include "types.h"

constexpr char image_info_magic[] = "<< Orvu Kickstage Image Info >>";  // + its zero byte
constexpr char modinfo_hdr_magic[] = "<< Orvu-kickstage-modinfo-hdr >>";  // 32, no zero
constexpr char modinfo_mod_magic[] = "<< Orvu-kickstage-modinfo-mod >>";  // 32, no zero
constexpr uint32_t image_info_filled = 2;  // the fill mark the image tool writes

// 96 bytes, read byte by byte: the loader makes no alignment assumption.
struct Image_info_header {
  char magic[32];
  uint32_t reserved_20;  // the image tool writes 0
  uint32_t fill_mark;    // nonzero once filled in
  uint64_t reserved_28;  // the image tool writes 3
  uint64_t image_base;   // link-time base, replaced by the real one at start
  uint64_t own_end;      // end of the loader's data, start of its relocations
  uint64_t module_area;  // first page behind the loader's sections
  uint64_t extra_addr;   // optional, 0 = absent
  uint64_t modinfo_offset;      // from the image's first byte
  uint64_t image_attrs_offset;  // from the image's first byte
};
static_assert(sizeof(Image_info_header) == 96);
static_assert(offsetof(Image_info_header, reserved_20) == 0x20);
static_assert(offsetof(Image_info_header, fill_mark) == 0x24);
static_assert(offsetof(Image_info_header, reserved_28) == 0x28);
static_assert(offsetof(Image_info_header, image_base) == 0x30);
static_assert(offsetof(Image_info_header, own_end) == 0x38);
static_assert(offsetof(Image_info_header, module_area) == 0x40);
static_assert(offsetof(Image_info_header, extra_addr) == 0x48);
static_assert(offsetof(Image_info_header, modinfo_offset) == 0x50);
static_assert(offsetof(Image_info_header, image_attrs_offset) == 0x58);

// 56 bytes, on an 8-byte boundary; the entries follow.
struct Modinfo_header {
  char magic[32];
  uint32_t count;
  uint32_t zero;
  uint64_t cmdline_offset;  // from this header to the loader's command line
  uint64_t entries_offset;  // from this header to the first entry (0x38)
};
static_assert(sizeof(Modinfo_header) == 56);
static_assert(offsetof(Modinfo_header, count) == 0x20);
static_assert(offsetof(Modinfo_header, zero) == 0x24);
static_assert(offsetof(Modinfo_header, cmdline_offset) == 0x28);
static_assert(offsetof(Modinfo_header, entries_offset) == 0x30);

// 96 bytes; every offset counts from the start of the entry itself.
struct Modinfo_entry {
  char magic[32];
  uint64_t flags;        // bits 0-2: the module kind
  int64_t data_offset;   // signed; negative once data moved below the entry
  uint32_t size;
  uint32_t size_uncompressed;
  uint64_t name_offset;
  uint64_t cmdline_offset;
  uint64_t md5_compressed_offset;
  uint64_t md5_offset;
  uint64_t attrs_offset;  // 0 = none (points at the entry's own magic)
};
static_assert(sizeof(Modinfo_entry) == 96);
static_assert(offsetof(Modinfo_entry, flags) == 0x20);
static_assert(offsetof(Modinfo_entry, data_offset) == 0x28);
static_assert(offsetof(Modinfo_entry, size) == 0x30);
static_assert(offsetof(Modinfo_entry, size_uncompressed) == 0x34);
static_assert(offsetof(Modinfo_entry, name_offset) == 0x38);
static_assert(offsetof(Modinfo_entry, cmdline_offset) == 0x40);
static_assert(offsetof(Modinfo_entry, md5_compressed_offset) == 0x48);
static_assert(offsetof(Modinfo_entry, md5_offset) == 0x50);
static_assert(offsetof(Modinfo_entry, attrs_offset) == 0x58);

constexpr uint64_t modinfo_entries_offset = sizeof(Modinfo_header);

// The fields of the PE/COFF headers at the image's first byte that give the
// image's size in memory.
constexpr uint64_t pe_dos_magic_at = 0;       // "MZ"
constexpr uint64_t pe_header_offset_at = 0x3c;  // 32 bits: where "PE\0\0" is
constexpr char pe_signature[4] = {'P', 'E', 0, 0};
constexpr uint64_t pe_optional_header_at = 4 + 20;  // behind the signature and COFF header
constexpr uint16_t pe32_plus_magic = 0x20b;      // first field of the optional header
constexpr uint64_t pe_size_of_image_at = 56;     // 32 bits, in the optional header
constexpr char attr_block_magic[4] = {'A', 'T', 'T', 'R'};
constexpr uint8_t attr_entry_mark = 0x80;  // bit 7 set in every entry header

// The loader's own header, located by the image tool through its magic.
extern Image_info_header kickstage_image_info;

// Where the image info header lies in a loader file or memory image: at the
// one place its magic (with the zero byte) stands, with room for the whole
// header behind it. The image tool and the simulator find it this way.
enum class Image_info_search { Found, None, Several, Cut_off };
inline Image_info_search find_image_info_magic(const uint8_t* bytes, uint64_t size, uint64_t* offset) {
  const uint64_t n = sizeof image_info_magic;
  uint64_t found = ~0ull;
  for (uint64_t i = 0; i + n <= size && i + n > i; ++i) {
    if (bytes[i] != uint8_t(image_info_magic[0]))
      continue;
    uint64_t k = 1;
    while (k < n && bytes[i + k] == uint8_t(image_info_magic[k]))
      ++k;
    if (k < n)
      continue;
    if (found != ~0ull)
      return Image_info_search::Several;
    found = i;
  }
  if (found == ~0ull)
    return Image_info_search::None;
  if (size - found < sizeof(Image_info_header))
    return Image_info_search::Cut_off;
  *offset = found;
  return Image_info_search::Found;
}

// Where the running loader has its image info header, in the loader's own
// part bytes[0, own_size): the loader reads the header where its link put it
// and never compares the magic, and the image keeps no other trace of that
// place than the magic the image tool found it by. So: the one place that
// holds the magic with at most Image_info_mark_damage of its bytes changed.
constexpr unsigned Image_info_mark_damage = 8;
inline Image_info_search find_image_info_mark(const uint8_t* bytes, uint64_t own_size, uint64_t* offset) {
  const uint64_t n = sizeof image_info_magic;
  if (own_size < sizeof(Image_info_header))
    return Image_info_search::None;
  uint64_t found = 0;
  unsigned places = 0, fewest = Image_info_mark_damage + 1;
  for (uint64_t i = 0; i + sizeof(Image_info_header) <= own_size; ++i) {
    unsigned changed = 0;
    for (uint64_t k = 0; k < n && changed <= fewest; ++k)
      changed += bytes[i + k] != uint8_t(image_info_magic[k]);
    if (changed < fewest) {
      fewest = changed;
      found = i;
      places = 1;
    } else if (changed == fewest && fewest <= Image_info_mark_damage) {
      ++places;
    }
  }
  if (!places)
    return Image_info_search::None;
  if (places > 1)
    return Image_info_search::Several;
  *offset = found;
  return Image_info_search::Found;
}

// The module info header, valid after init_modules_infos.
extern Modinfo_header* mod_header;
// One past the last byte of the module information in use: the strings and
// the module attribute blocks that lie with them, below all module data.
extern uint64_t mod_info_end;

// Adjusts the image info header to the real load address and finds the
// module info header; a header never filled in is fatal, and so is module
// information that does not lie inside the loaded image.
void init_modules_infos();


// The range of the loaded image that may hold module information and module
// data: from the end of the loader's own data to the end of the image.
struct Image_area {
  uint64_t begin;
  uint64_t end;  // exclusive
  // Subtracted from the addresses that damage texts show: 0 in the loader;
  // the image tool shows offsets from the image's first byte.
  uint64_t shown_shift = 0;
};

// What is wrong with a boot image, in the words the loader prints after
// "Boot image damaged: ".
struct Image_damage {
  char text[256];
};

// The module area of the image whose first byte is at first and whose
// loader part ends at own_end: its end is SizeOfImage of the loader's own
// PE header in memory, which the firmware sized the image by. False, with
// the reason, when that header is damaged. area->shown_shift is kept.
bool find_module_area(uint64_t first, uint64_t own_end, Image_area* area, Image_damage* damage);
// The same for the running loader; a damaged header is fatal.
Image_area loaded_module_area();

// The image's platform name (its attribute "uqi:PT"), read before anything
// else of the image is checked. named is false when the image has none or
// its attributes are not sound; else value and length are the attribute's
// bytes inside the loaded image, as they stand (a zero byte among them
// too: board_is_named decides).
struct Image_platform {
  bool named;
  const char* value;
  uint64_t length;
};
Image_platform image_platform();

// Checks that the module information at header lies inside area: the header
// on an 8-byte boundary, count entries, every string, attribute block and
// module's data, and that no module's data overlap the module information.
// An attrs_offset that leads to readable bytes without "ATTR" is set to 0
// (none); a module of size 0 is left to the reservation, which refuses it.
// False on the first violation, with the field and the module named;
// otherwise *info_end gets one past the last byte of the module information.
bool check_module_info(Modinfo_header* header, const Image_area& area, uint64_t* info_end,
                       Image_damage* damage);
// The same in the loader: a violation stops the boot.
uint64_t check_module_info(Modinfo_header* header, const Image_area& area);

// The stop for a module without data, where the module provider reserves it.
constexpr char empty_module_format[] = "Module %hu '%s' empty, modules must not have zero size.";

// Which digest the stored bytes of a module have: data stored as is carry
// the uncompressed digest; compressed data (the stored size differs from
// the uncompressed one) that of the compressed bytes.
inline bool stored_compressed(uint32_t size, uint32_t size_uncompressed) { return size != size_uncompressed; }

// The physical address offset bytes from a structure of the image; offsets
// wrap modulo 2^64.
inline uint64_t at_offset(const void* base, uint64_t offset) { return loader_to_phys(base) + offset; }

inline Modinfo_entry* modinfo_entries() {
  return phys_to<Modinfo_entry>(at_offset(mod_header, mod_header->entries_offset));
}
inline const char* loader_cmdline() {
  return phys_to<const char>(at_offset(mod_header, mod_header->cmdline_offset));
}

inline unsigned module_kind(const Modinfo_entry* e) { return unsigned(e->flags & 7); }
inline uint64_t module_data(const Modinfo_entry* e) {
  return at_offset(e, uint64_t(e->data_offset));
}
inline const char* module_name(const Modinfo_entry* e) {
  return phys_to<const char>(at_offset(e, e->name_offset));
}
inline const char* module_cmdline(const Modinfo_entry* e) {
  return phys_to<const char>(at_offset(e, e->cmdline_offset));
}
// The first attribute entry behind "ATTR", or null if the module has none.
const uint8_t* module_attrs(const Modinfo_entry* e);

// The attribute block of a module as a range [first, end), "ATTR" to the end
// byte; false if the module has none.
bool module_attr_block(const Modinfo_entry* e, uint64_t* first, uint64_t* end);
// The same for a block that lies outside the module information
// [info_first, info_end) (behind the module data, say); false if the module
// has none or it lies inside.
bool detached_attr_block(const Modinfo_entry* e, uint64_t info_first, uint64_t info_end, uint64_t* first,
                         uint64_t* end);

// One decoded attribute entry.
struct Attr_entry {
  const uint8_t* key;
  uint64_t key_len;
  const uint8_t* value;
  uint64_t value_len;
};

// The fixed part of an attribute entry: its header byte (bits 0-1 and 2-3
// give the widths of the key's and the value's length, 1 << n bytes each),
// then those two lengths, little-endian.
struct Attr_entry_head {
  unsigned key_width;
  unsigned value_width;

  uint64_t size() const { return 1 + key_width + value_width; }
  // The lengths of the entry at p; size() bytes there must be readable.
  uint64_t key_len(const uint8_t* p) const { return load_le(p + 1, key_width); }
  uint64_t value_len(const uint8_t* p) const { return load_le(p + 1 + key_width, value_width); }
};

constexpr Attr_entry_head attr_entry_head(uint8_t h) {
  return {1u << (h & 3), 1u << ((h >> 2) & 3)};
}

// Decodes the entry at p; false at the end byte (bit 7 clear). next gets the
// start of the following entry.
bool attr_decode(const uint8_t* p, Attr_entry* entry, const uint8_t** next);

// First entry of the block whose key is exactly key[0..key_len); false if none.
bool attr_find(const uint8_t* attrs, const char* key, uint64_t key_len, Attr_entry* found);
