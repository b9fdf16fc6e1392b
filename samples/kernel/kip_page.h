#pragma once
// The sample kernel's kernel info page and kernel options record, as they
// lie in its image before the loader fills them: the boot protocol header's
// records, with the page's own layout behind the fields the loader uses.
#include <stddef.h>
#include <stdint.h>

#include "kickstage/boot_protocol.h"

#ifndef SAMPLE_NODES
#define SAMPLE_NODES 1
#endif
#ifndef SAMPLE_HYP
#define SAMPLE_HYP 0
#endif

constexpr unsigned sample_nodes = SAMPLE_NODES;
static_assert(sample_nodes >= 1 && sample_nodes <= 255);

// Where the descriptors go and where the version strings start.
constexpr uint32_t sample_desc_offset = 0x400;
constexpr uint32_t sample_desc_room = 64;
constexpr uint32_t sample_strings_offset = 0x800;
static_assert(sample_desc_offset >= UQ_KIP_MIN_SIZE);
static_assert(sample_desc_offset + sample_desc_room * sizeof(uq_boot_mem_desc) <=
              sample_strings_offset);
static_assert(sample_strings_offset % 16 == 0 && sample_strings_offset / 16 <= 0xFF);

struct alignas(UQ_KIP_PAGE_SIZE) Sample_kip_page {
  uq_boot_kip kip;
  uint8_t reserved[sample_desc_offset - sizeof(uq_boot_kip)];
  uq_boot_mem_desc descriptors[sample_desc_room];
  char strings[UQ_KIP_PAGE_SIZE - sample_strings_offset];
};
static_assert(sizeof(Sample_kip_page) == UQ_KIP_PAGE_SIZE);
static_assert(offsetof(Sample_kip_page, descriptors) == sample_desc_offset);
static_assert(offsetof(Sample_kip_page, strings) == sample_strings_offset);

// One page and one record per node, in the sections that the linker script
// gives their own program headers (UQ_PT_KIP and UQ_PT_KERNEL_OPTIONS).
struct Sample_kip_pages {
  Sample_kip_page page[sample_nodes];
};
struct Sample_options_records {
  uq_boot_kernel_options record[sample_nodes];
};
extern Sample_kip_pages sample_kip_pages;
extern Sample_options_records sample_options_records;
