// First phase of loading: where an image will run, and reserving its memory.
#include "boot_image.h"
#include "console.h"
#include "elf_loader.h"
#include "firmware_memory.h"
#include "ram.h"

const char* const Unknown_image_name = ".[Unknown]";

namespace {

constexpr uint64_t Kernel_shift_align = 0x200000;

struct Scan_context : Segment_walk {
  uint64_t lowest = ~0ull;
  uint64_t highest = 0;  // last byte
  uint64_t max_align = 1;
  bool has_dynamic = false;
  bool must_relocate = false;
  uint64_t entry = 0;          // e_entry, known before the first segment
  bool entry_loaded = false;   // it lies in a load segment
};

struct Region_context : Segment_walk {
  Region::Type type;
  uint64_t offset;
};

bool inside_one_ram_region(const Region& r) { return ram.contains(r) != nullptr; }

int scan_segment(Segment_walk* context, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                 uint64_t mem_size, uint64_t align, uint32_t seg_flags) {
  Scan_context* c = static_cast<Scan_context*>(context);
  if (mem_size == 0)
    return 0;
  // Tested before the load check, because the dynamic segment has a program header of its own that
  // is not a load segment.
  if (seg_kind(seg_flags) == Seg_kind_dynamic)
    c->has_dynamic = true;
  if (!(seg_flags & Seg_load))
    return 0;
  // Cannot wrap: walk_segments refuses an image with a wrapping load segment before it calls back.
  uint64_t last = paddr + mem_size - 1;
  if (paddr < c->lowest) c->lowest = paddr;
  if (last > c->highest) c->highest = last;
  if (align > c->max_align) c->max_align = align;
  if (paddr <= c->entry && c->entry <= last)
    c->entry_loaded = true;
  Region r(paddr, last);
  // One segment that does not fit where it was linked is enough to ask for a shift of the whole
  // image, since all segments move by one offset and keep their distances.
  if (!inside_one_ram_region(r) || find_used_overlap(r) || firmware_memory_under(r))
    c->must_relocate = true;
  return 0;
}

int reserve_segment(Segment_walk* context, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                    uint64_t mem_size, uint64_t, uint32_t seg_flags) {
  Region_context* c = static_cast<Region_context*>(context);
  if (mem_size == 0 || !(seg_flags & Seg_load))
    return 0;
  uint64_t begin = paddr + c->offset;
  Region r(begin, begin + mem_size - 1, c->view.name ? c->view.name : Unknown_image_name, c->type,
           c->type == Region::Root ? 7 : 0, c->type != Region::Kern);
  // An image without a dynamic segment keeps its link address even when the scan found it blocked,
  // so the final place is tested again here and a conflict stops the boot.
  if (const Firmware_range* f = firmware_memory_under(r)) {
    printf("Segment of ");
    print_name(r.name(), Unknown_image_name);
    firmware_memory_stop(r, *f);
  }
  // Segments reserved earlier in this walk are in the list as well, so two overlapping segments of
  // one image also end here.
  if (Region* used = find_used_overlap(r)) {
    printf("  New region for list %s:\t", regions.name());
    r.print_line();
    printf("  overlaps with:         \t");
    used->print_line();
    regions.dump();
    panic("region overlap");
  }
  // Module data may lie under a segment: it is moved away before the copy.
  regions.add(r, true);
  return 0;
}

// Gives 21 for 0x200000, and 0 for both 1 and 0.
unsigned floor_log2(uint64_t v) {
  unsigned bits = 0;
  while (v >>= 1)
    ++bits;
  return bits;
}

// The offset that moves the image to free RAM, as the scan found it.
uint64_t shift_offset(const Scan_context& c, unsigned node, uint64_t min_align) {
  uint64_t align = c.max_align;
  if (align < min_align)
    align = Kernel_shift_align;
  // Rounding down keeps each segment's position relative to the alignment. With align 0x10000,
  // lowest 0x401000 and highest 0x45ffff, base is 0x400000 and size 0x60000; a free block at
  // 0x80000000 then gives the offset 0x7fc00000.
  uint64_t base = c.lowest - c.lowest % align;
  uint64_t size = c.highest - base + 1;
  // Address 0 is taken as failure, so no image is moved there.
  uint64_t a = search_free_ram(size, 0, ~0ull, floor_log2(align), int(node));
  if (a == 0)
    panic("Not enough free memory to load binary");
  return a - base;
}

}  // namespace

Region* find_used_overlap(const Region& region) {
  for (Region* e = regions.begin(); e != regions.end(); ++e)
    if (e->overlaps(region) && e->name() != module_region_name)
      return e;
  return nullptr;
}

// Walks the image twice: the offset depends on the bounds and alignment of all load segments, so
// none can be reserved until the first walk has seen them all.
void scan_image(const Module_view& view, Region::Type type, uint64_t* offset_out, unsigned node,
                uint64_t min_align) {
  Scan_context scan;
  scan.view = view;
  Attr_entry reloc;
  // A non-empty "reloc" attribute asks for a shift even where the link address is free.
  scan.must_relocate = view.attrs && attr_find(view.attrs, "reloc", 5, &reloc) &&
                       reloc.value_len != 0;

  printf("  Scanning %s\n", view.name);

  const char* error;
  if (walk_segments(&scan, scan_segment, &error, &scan.entry) != 0)
    panic("\nCould not gather load section infos (%s)", error);
  // Started there, the program would run whatever lies at that address.
  if (!scan.entry_loaded)
    panic("Program %s: its entry point 0x%lx lies outside its load segments",
          view.name ? view.name : Unknown_image_name, (unsigned long)scan.entry);

  uint64_t offset = 0;
  if (scan.must_relocate && scan.has_dynamic && scan.lowest < scan.highest)
    offset = shift_offset(scan, node, min_align);
  *offset_out = offset;

  Region_context reserve;
  reserve.view = view;
  reserve.type = type;
  reserve.offset = offset;
  if (walk_segments(&reserve, reserve_segment, &error, nullptr) != 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", error);
}
