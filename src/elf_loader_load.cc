// Second phase of loading: segments copied to their place, tails cleared.

#include "bulk_memory.h"
#include "console.h"
#include "copy_aligned.h"
#include "elf_loader.h"
#include "page.h"
#include "phys.h"
#include "ram.h"

namespace {

struct Copy_context : Segment_walk {
  uint64_t offset;
};

// copy_aligned is used only if both addresses are multiples of 8; file data at an odd offset in
// the module go through bulk_move.
void copy_segment_data(uint64_t dest, uint64_t src, uint64_t size) {
  void* d = phys_to_virt(dest);
  const void* s = phys_to_virt(src);
  if (dest % 8 == 0 && src % 8 == 0)
    copy_aligned(d, s, size);
  else
    bulk_move(d, s, size);
}

int copy_segment(Segment_walk* context, uint64_t file_offset, uint64_t file_size, uint64_t paddr,
                 uint64_t, uint64_t mem_size, uint64_t, uint32_t seg_flags) {
  Copy_context* c = static_cast<Copy_context*>(context);
  if (mem_size == 0 || !(seg_flags & Seg_load))
    return 0;

  // For a downward shift this sum relies on unsigned wrap-around. The check below stops a segment
  // whose end wraps or which RAM does not hold, before any byte is written.
  uint64_t dest = paddr + c->offset;
  uint64_t last = dest + mem_size - 1;
  if (last < dest || !ram.contains(Region(dest, last))) {
    puts("To be loaded binary region is out of memory region.");
    printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + mem_size));
    dump_ram(false);
    panic("Binary outside memory");
  }

  // walk_segments has refused files whose segment data exceed mem_size or leave the file, so the
  // copy stays inside the range checked above.
  copy_segment_data(dest, c->view.start + file_offset, file_size);
  if (mem_size > file_size)
    bulk_fill(phys_to_virt(dest + file_size), 0, mem_size - file_size);

  // scan_image must have reserved this segment with the same offset; its first byte is enough to
  // find the region.
  Region* e = regions.find(Region(dest, dest));
  if (!e) {
    printf("could not find %lx\n", (unsigned long)dest);
    regions.dump();
    panic("Oops: region for module not found\n");
  }
  e->name(c->view.name ? c->view.name : Unknown_image_name);
  return 0;
}

// The module's file data are no longer needed once the segments are placed.
void give_back_file_data(const Module_view& view) {
  // The reservation may cover the module's last page in full or stop at its last byte. With 4 KiB
  // pages, an end of 0x81234 tries up to 0x81fff first, then up to 0x81233.
  uint64_t page_end = page_round_up(view.end);
  if (!regions.sub(Region(view.start, page_end - 1)))
    regions.sub(Region(view.start, view.end - 1));
}

}  // namespace

uint64_t load_image(const Module_view& view, const char* label, uint64_t offset) {
  printf("  Loading ");
  print_name(view.name, label);
  // The offset is signed: an image may be shifted down.
  if (offset != 0) {
    // For example, 0xffffffffffe00000 is printed as -0x200000.
    bool negative = int64_t(offset) < 0;
    printf(" (offset %c0x%lx)", negative ? '-' : '+', (unsigned long)(negative ? 0 - offset : offset));
  }
  printf("\n");

  Copy_context copy;
  copy.view = view;
  copy.offset = offset;
  uint64_t entry = 0;
  const char* error;
  if (walk_segments(&copy, copy_segment, &error, &entry) != 0)
    panic("Can't load module (%s)\n", error);

  give_back_file_data(view);
  return entry + offset;
}
