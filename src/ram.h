#pragma once
// The loader's two region lists and the memory steps of the boot.
#include "region.h"

extern Region_list ram;      // "RAM": memory that exists and may be used
extern Region_list regions;  // "regions": memory already taken

constexpr unsigned Ram_slots = 32;
constexpr unsigned Regions_slots = 300;

// Sets up "regions", then "RAM" with the given size limit.
void init_region_lists(uint64_t ram_size_limit);

void dump_ram(bool with_total);

// ".kickstage": the loader's own code and data, from its link addresses.
Region kickstage_region();

// The name pointer of every usable-memory region in "RAM".
extern const char ram_name[];

void verbose_memset(long unsigned int begin, long unsigned int end, uq_uint8_t value);

// Fills all RAM that no entry of "regions" covers, except the stack the
// loader runs on: the firmware's stack has no region, so the pages around the
// current stack pointer are left alone (see preset_stack_window). Firmware
// memory (firmware_memory.h) is left alone the same way.
void preset_free_ram(uq_uint8_t value);

// The same fill, leaving out keep instead of the stack window.
void preset_free_ram(uq_uint8_t value, const Region& keep);

// Pages kept while presetting: Preset_stack_below bytes under the page of the
// current stack pointer (frames of the fill and its messages) and
// Preset_stack_above bytes over it (the live frames up to the firmware's
// stack top; 128 KiB is the least stack a UEFI firmware hands to an image).
constexpr uint64_t Preset_stack_below = 16 * 1024;
constexpr uint64_t Preset_stack_above = 128 * 1024;
Region preset_stack_window();

// Where the loader's own image lies. The target build takes the link
// addresses; the host simulator supplies the addresses of the image it boots.
struct Loader_image_bounds {
  uint64_t first;    // first byte of the loader's code
  uint64_t own_end;  // one past the end of its data
};
Loader_image_bounds loader_image_bounds();
