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

void verbose_memset(long unsigned int begin, long unsigned int end, uq_uint8_t value);
void preset_free_ram(uq_uint8_t value);

// Where the loader's own image lies. The target build takes the link
// addresses; the host simulator supplies the addresses of the image it boots.
struct Loader_image_bounds {
  uint64_t first;    // first byte of the loader's code
  uint64_t own_end;  // one past the end of its data
};
Loader_image_bounds loader_image_bounds();
