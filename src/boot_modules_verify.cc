// Digests of the module data, checked before any module is scanned or moved.
#include <string.h>

#include "boot_image.h"
#include "boot_modules.h"
#include "console.h"
#include "md5.h"

// Entry and index advance together, so entry i describes module i. The first mismatch panics,
// leaving later modules unchecked.
void verify_module_digests(Boot_modules_image_mode& provider) {
  const Modinfo_entry* e = modinfo_entries();
  for (unsigned i = 0; i < provider.module_count(); ++i, ++e) {
    Module_view v = provider.module_at(i, true);
    char digest[Md5_hex_size + 1];
    md5_hex(md5(phys_to<const void>(v.start), v.end - v.start), digest);
    // Compressed data has its own recorded digest.
    uint64_t stored_at = stored_compressed(e->size, e->size_uncompressed) ? e->md5_compressed_offset : e->md5_offset;
    const char* stored = phys_to<const char>(at_offset(e, stored_at));
    // The stored text must end right behind its digits to match; the message limits its length in
    // case no terminator follows.
    if (strcmp(digest, stored) != 0)
      panic("Module %hu '%s' damaged: its data have MD5 %s, the image records %.*s", uint16_t(i), v.name,
            digest, int(Md5_hex_size), stored);
    printf("  Verified module %02u %s: MD5 %s\n", i, v.name, digest);
  }
}
