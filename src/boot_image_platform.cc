// The image's platform name, which chooses the board before the boot image
// has been checked: every read stays inside the loaded image, and anything
// unsound reads as no name.
#include <string.h>

#include "boot_image.h"
#include "ram.h"

namespace {

// Walks the attribute entries of the loader's own image until one key matches. image_platform
// starts from an empty result, which read_name replaces only on that match. The name points into
// the image, ended by its length.
constexpr char platform_key[] = "uqi:PT";

bool inside(const Image_area& a, uint64_t p, uint64_t len) {
  // Subtracting cannot wrap as p + len could: with end 100 and p 96, len 4 passes, 5 fails.
  return p >= a.begin && p <= a.end && len <= a.end - p;
}

void read_name(Image_platform& out) {
  const uint8_t* h = reinterpret_cast<const uint8_t*>(&kickstage_image_info);
  // Hides where h points, so the compiler cannot fold the reads to build-time contents.
  asm("" : "+r"(h));  // written after linking
  uint64_t attrs_offset = load_le(h + offsetof(Image_info_header, image_attrs_offset), 8);
  Loader_image_bounds own = loader_image_bounds();
  Image_area area;
  Image_damage damage;
  if (load_le(h + offsetof(Image_info_header, fill_mark), 4) == 0 || attrs_offset == 0 ||
      !find_module_area(own.first, own.own_end, &area, &damage))
    return;
  area.begin = own.first;
  uint64_t q = area.begin + attrs_offset;
  // A wrapped sum lands below the start.
  if (q < area.begin || !inside(area, q, sizeof attr_block_magic) ||
      memcmp(phys_to<const void>(q), attr_block_magic, sizeof attr_block_magic) != 0)
    return;
  q += sizeof attr_block_magic;
  while (inside(area, q, 1)) {
    const uint8_t* b = phys_to<const uint8_t>(q);
    if (!(b[0] & attr_entry_mark))
      return;
    Attr_entry_head head = attr_entry_head(b[0]);
    // The lengths are read only once the whole head fits.
    if (!inside(area, q, head.size()))
      return;
    uint64_t key_len = head.key_len(b), value_len = head.value_len(b);
    uint64_t room = area.end - q - head.size();
    // With room 10 and key_len 6, value_len may be at most 4; summing the lengths could wrap.
    if (key_len > room || value_len > room - key_len)
      return;
    const uint8_t* key = b + head.size();
    if (key_len == sizeof platform_key - 1 && memcmp(key, platform_key, key_len) == 0) {
      out = {true, reinterpret_cast<const char*>(key + key_len), value_len};
      return;
    }
    q += head.size() + key_len + value_len;
  }
}

}  // namespace

Image_platform image_platform() {
  Image_platform p = {false, "", 0};
  read_name(p);
  return p;
}
