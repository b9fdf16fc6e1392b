// The ELF header check and the program header walk shared by the loader,
// the kernel info page lookup and the kernel options lookup.
#include <string.h>

#include "byte_order.h"
#include "elf_loader.h"
#include "phys.h"
#include "ram.h"

namespace {

// ELF64 layout as far as the walk reads it.
constexpr uint64_t Ehdr_size = 64;
constexpr uint64_t Phdr_size = 56;
constexpr uint8_t Class_64 = 2;
constexpr uint8_t Data_little = 1;
constexpr uint16_t Machine_aarch64 = 183;
constexpr uint32_t Pt_null = 0;
constexpr uint32_t Pt_load = 1;
constexpr uint32_t Pt_dynamic = 2;
constexpr uint32_t Pt_kip = 0x10;
constexpr uint32_t Pt_options = 0x11;
constexpr uint32_t Pf_x = 1, Pf_w = 2, Pf_r = 4;

// File fields need not be aligned for their width.
template <typename T> T field(const uint8_t* file, uint64_t offset) {
  T v;
  memcpy(&v, file + offset, sizeof v);
  return v;
}

// Packs the permissions into the low bits and the kind into bits 16 to 23. A load header with
// flags 5 gives 0x305, a dynamic one with flags 6 gives 0x10003; unlisted types keep kind 0 and
// still reach the callback.
uint32_t seg_flags_of(uint32_t type, uint32_t elf_flags) {
  uint32_t f = 0;
  if (elf_flags & Pf_r) f |= Seg_readable;
  if (elf_flags & Pf_w) f |= Seg_writable;
  if (elf_flags & Pf_x) f |= Seg_executable;
  unsigned kind = Seg_kind_other;
  switch (type) {
  case Pt_load: f |= Seg_load | Seg_load_also; break;
  case Pt_dynamic: kind = Seg_kind_dynamic; break;
  case Pt_kip: kind = Seg_kind_kip; break;
  case Pt_options: kind = Seg_kind_options; break;
  }
  return f | (kind << 16);
}

// Where the program header table must end; false if it cannot fit at all.
bool phdr_table_end(uint64_t phoff, uint64_t count, uint64_t entsize, uint64_t* end) {
  // An empty table passes wherever phoff points, as none of it is read.
  if (count == 0) {
    *end = 0;
    return true;
  }
  uint64_t last = count - 1;
  // Dividing avoids an overflow in last * entsize, and the test of entsize avoids a division by
  // zero. For phoff 64, 3 headers and entsize 56, the last header starts at 176 and the table ends
  // at 232.
  if (entsize && last > (~0ull - phoff) / entsize)
    return false;
  uint64_t last_start = phoff + last * entsize;
  if (last_start > ~0ull - Phdr_size)
    return false;
  *end = last_start + Phdr_size;
  return true;
}

// Why a load segment cannot be placed or copied, or null if it can.
const char* load_segment_fault(uint64_t file_size_total, uint64_t offset, uint64_t file_size,
                               uint64_t paddr, uint64_t mem_size) {
  // Must come first: the loading callbacks skip empty segments, and mem_size - 1 below would
  // underflow.
  if (mem_size == 0)
    return nullptr;
  // Testing the last byte allows a segment that ends exactly at the top of the address space.
  if (paddr + (mem_size - 1) < paddr)
    return "segment address range wraps around";
  if (file_size > mem_size)
    return "segment file size exceeds memory size";
  // No file byte is read for a segment without file data (.bss only), so
  // its offset may point anywhere.
  if (file_size != 0 && (offset > file_size_total || file_size > file_size_total - offset))
    return "segment data beyond end of file";
  return nullptr;
}

}  // namespace

int walk_segments(Segment_walk* context, Segment_callback callback, const char** error_text_out,
                  uint64_t* entry_out) {
  const char* unused_text;
  const char** error = error_text_out ? error_text_out : &unused_text;
  *error = "";

  const uint8_t* file = phys_to<const uint8_t>(context->view.start);
  uint64_t file_size = context->view.end - context->view.start;

  // The literal is split because a hex escape takes in all hex digits that follow, and E is one.
  if (file_size < 4 || memcmp(file, "\x7f" "ELF", 4) != 0) {
    *error = "no ELF executable";
    return -1;
  }
  // The fixed header must be complete before the fields below, up to the one at 0x38, are read.
  if (file_size < Ehdr_size) {
    *error = "ELF header beyond end of file";
    return -1;
  }
  if (file[4] != Class_64 || file[5] != Data_little ||
      field<uint16_t>(file, 0x12) != Machine_aarch64) {
    *error = "wrong ELF architecture";
    return -1;
  }

  uint64_t phoff = field<uint64_t>(file, 0x20);
  uint64_t phentsize = field<uint16_t>(file, 0x36);
  uint64_t phnum = field<uint16_t>(file, 0x38);
  uint64_t table_end;
  if (!phdr_table_end(phoff, phnum, phentsize, &table_end) || table_end > file_size) {
    *error = "program headers beyond end of file";
    return -1;
  }
  // The whole file is checked before the first callback runs, so no pass
  // acts on part of an image it then refuses.
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = file + phoff + i * phentsize;
    if (field<uint32_t>(ph, 0) != Pt_load)
      continue;
    const char* fault = load_segment_fault(file_size, field<uint64_t>(ph, 0x08),
                                           field<uint64_t>(ph, 0x20), field<uint64_t>(ph, 0x18),
                                           field<uint64_t>(ph, 0x28));
    if (fault) {
      *error = fault;
      return -1;
    }
  }

  // Set only for an accepted file and before any callback: scan_segment reads it through its
  // context during the walk.
  if (entry_out)
    *entry_out = field<uint64_t>(file, 0x18);

  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = file + phoff + i * phentsize;
    uint32_t type = field<uint32_t>(ph, 0);
    if (type == Pt_null)
      continue;
    // The callback takes the physical address before the virtual one, the reverse of their order
    // in the file.
    int r = callback(context, field<uint64_t>(ph, 0x08), field<uint64_t>(ph, 0x20),
                     field<uint64_t>(ph, 0x18), field<uint64_t>(ph, 0x10),
                     field<uint64_t>(ph, 0x28), field<uint64_t>(ph, 0x30),
                     seg_flags_of(type, field<uint32_t>(ph, 4)));
    if (r != 0)
      return r;
  }
  return 0;
}

namespace {

struct Kind_search : Segment_walk {
  unsigned kind;
  uint64_t paddr = 0;
  uint64_t mem_size = 0;
};

int note_segment_of_kind(Segment_walk* context, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                         uint64_t mem_size, uint64_t, uint32_t seg_flags) {
  Kind_search* s = static_cast<Kind_search*>(context);
  if (seg_kind(seg_flags) != s->kind)
    return 0;
  s->paddr = paddr;
  s->mem_size = mem_size;
  return 1;
}

}  // namespace

bool find_segment_of_kind(const Module_view& view, unsigned kind, uint64_t* paddr,
                          uint64_t* mem_size) {
  Kind_search search;
  search.view = view;
  search.kind = kind;
  // Both 0 (no such header) and -1 (file refused) leave the outputs untouched.
  if (walk_segments(&search, note_segment_of_kind, nullptr, nullptr) != 1)
    return false;
  *paddr = search.paddr;
  *mem_size = search.mem_size;
  return true;
}

// Reads the program headers from the module's file data but the records from the loaded copy, so
// the file must still be intact and the kernel already placed.
Node_record_search find_node_record(const Module_view& kernel, uint64_t kernel_offset,
                                    const Node_records& records, unsigned node, uint64_t* found) {
  uint64_t paddr, size;
  if (!find_segment_of_kind(kernel, records.kind, &paddr, &size))
    return Node_record_search::No_segment;
  uint64_t first = paddr + kernel_offset;
  for (uint64_t rel = 0; size - rel >= records.size; rel += records.stride) {
    uint64_t at = first + rel;
    // Tested before the record is read; the first address that is misaligned or outside the loaded
    // kernel ends the search with Not_found.
    if (at % records.align || !inside_loaded_kernel(at, records.size))
      break;
    const uint8_t* p = phys_to<const uint8_t>(at);
    if (load_le(p + records.node_at, records.node_width) == node) {
      *found = at;
      return Node_record_search::Found;
    }
    // Keeps size - rel from underflowing in the loop condition. With size 0x1800, stride 0x1000
    // and records of 0x800 bytes, rel 0x1000 is the last step; going on to 0x2000 would wrap to a
    // huge remainder.
    if (size - rel < records.stride + records.size)  // no further whole record
      break;
  }
  return Node_record_search::Not_found;
}

bool inside_loaded_kernel(uint64_t addr, uint64_t size) {
  // An empty or wrapping range is refused here, since no inclusive end could describe it.
  if (!size || addr + size - 1 < addr)
    return false;
  Region wanted(addr, addr + size - 1);
  // One entry must hold the whole range; parts spread over two neighbouring segments do not count.
  for (const Region* e = regions.begin(); e != regions.end(); ++e)
    if (e->type() == Region::Kern && e->contains(wanted))
      return true;
  return false;
}
