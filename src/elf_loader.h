#pragma once
// Program loading: checking 64-bit AArch64 ELF images, walking their program
// headers, planning where their segments go and copying them there.
#include "boot_modules.h"
#include "region.h"
#include "types.h"

// The per-header word handed to segment callbacks.
enum Seg_flags : uint32_t {
  Seg_readable = 1u << 0,
  Seg_writable = 1u << 1,
  Seg_executable = 1u << 2,
  Seg_load = 1u << 8,       // the mark of a load segment
  Seg_load_also = 1u << 9,  // set together with Seg_load, never tested
};

enum Seg_kind : unsigned {
  Seg_kind_other = 0,
  Seg_kind_dynamic = 0x01,
  Seg_kind_kip = UQ_PT_KIP,
  Seg_kind_options = UQ_PT_KERNEL_OPTIONS,
};

constexpr unsigned seg_kind(uint32_t seg_flags) { return (seg_flags >> 16) & 0xff; }

// Every walk context starts with the view of the image it walks.
struct Segment_walk {
  Module_view view;
};

// 0 continues the walk; anything else stops it and becomes its result.
typedef int (*Segment_callback)(Segment_walk* context, uint64_t file_offset, uint64_t file_size,
                                uint64_t paddr, uint64_t vaddr, uint64_t mem_size,
                                uint64_t align, uint32_t seg_flags);

// Checks the ELF header and calls the callback for every program header but
// those of type 0. -1 when the file is unusable; the error text then says
// why, and is empty otherwise. entry_out (may be null) gets e_entry.
int walk_segments(Segment_walk* context, Segment_callback callback, const char** error_text_out,
                  uint64_t* entry_out);

// First phase: decides the load offset and reserves the segments' memory
// in "regions". min_align applies only when the image must be shifted.
void scan_image(const Module_view& view, Region::Type type, uint64_t* offset_out, unsigned node,
                uint64_t min_align);

// Second phase: copies and clears the segments, names their regions and
// gives the file data back. Returns e_entry + offset.
uint64_t load_image(const Module_view& view, const char* label, uint64_t offset);

// The first program header of the given segment kind: its physical address
// and memory size. False if there is none or the image is no usable ELF file.
bool find_segment_of_kind(const Module_view& view, unsigned kind, uint64_t* paddr,
                          uint64_t* mem_size);

// Per-node records in a kernel segment of one kind: one every stride bytes,
// each size bytes long and aligned to align, naming its node in node_width
// little-endian bytes at node_at.
struct Node_records {
  unsigned kind;
  uint64_t stride, size, align;
  uint64_t node_at;
  unsigned node_width;
};

enum class Node_record_search { No_segment, Not_found, Found };

// Looks through the loaded kernel's segment of the records' kind for the
// record of node; only whole, aligned records inside the loaded kernel
// count. *found gets its physical address.
Node_record_search find_node_record(const Module_view& kernel, uint64_t kernel_offset,
                                    const Node_records& records, unsigned node, uint64_t* found);

// Whether [addr, addr + size) lies inside one loaded kernel segment (a Kern
// entry of "regions"): the kernel's own pages are looked for only there.
bool inside_loaded_kernel(uint64_t addr, uint64_t size);

// First "regions" entry overlapping the range that is not module data.
Region* find_used_overlap(const Region& region);

// Name of segment regions of an image without a name.
extern const char* const Unknown_image_name;
