#pragma once
// The sample kernel's kernel info page and kernel options record, as they
// lie in its image before the loader fills them.
#include <stddef.h>
#include <stdint.h>

#include "layout.h"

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
static_assert(sample_desc_offset >= sample_layout::kip_min_desc_offset);
static_assert(sample_desc_offset + sample_desc_room * sample_layout::desc_size <=
              sample_strings_offset);
static_assert(sample_strings_offset % 16 == 0 && sample_strings_offset / 16 <= 0xFF);

struct alignas(4096) Sample_kip_page {
  uint32_t magic;
  uint32_t reserved_04;
  uint32_t version;
  uint32_t reserved_0c;
  uint8_t strings_pos;
  uint8_t reserved_11[8];
  uint8_t node;
  uint8_t reserved_1a[0x48 - 0x1A];
  uint64_t root_pager_entry;
  uint8_t reserved_50[0x88 - 0x50];
  uint64_t root_task_entry;
  uint8_t reserved_90[0xA8 - 0x90];
  uint32_t desc_room;
  uint32_t desc_offset;
  uint8_t reserved_b0[0x1C0 - 0xB0];
  uint64_t mbi;
  uint8_t reserved_1c8[0x1E0 - 0x1C8];
  char platform[16];
  uint8_t reserved_1f0[0x1F8 - 0x1F0];
  uint64_t id_registers[32];  // 0x1F8..0x2F7, some slots unused
  uint8_t reserved_2f8[sample_desc_offset - 0x2F8];
  uint8_t descriptors[sample_desc_room * sample_layout::desc_size];
  char strings[sample_layout::kip_size - sample_strings_offset];
};
static_assert(sizeof(Sample_kip_page) == sample_layout::kip_size);
static_assert(offsetof(Sample_kip_page, version) == sample_layout::kip_version_offset);
static_assert(offsetof(Sample_kip_page, strings_pos) == sample_layout::kip_strings_pos_offset);
static_assert(offsetof(Sample_kip_page, node) == sample_layout::kip_node_offset);
static_assert(offsetof(Sample_kip_page, root_pager_entry) == sample_layout::kip_root_pager_offset);
static_assert(offsetof(Sample_kip_page, root_task_entry) == sample_layout::kip_root_task_offset);
static_assert(offsetof(Sample_kip_page, desc_room) == sample_layout::kip_desc_room_offset);
static_assert(offsetof(Sample_kip_page, desc_offset) == sample_layout::kip_desc_offset_offset);
static_assert(offsetof(Sample_kip_page, mbi) == sample_layout::kip_mbi_offset);
static_assert(offsetof(Sample_kip_page, platform) == sample_layout::kip_platform_offset);
static_assert(offsetof(Sample_kip_page, id_registers) == 0x1F8);
static_assert(offsetof(Sample_kip_page, descriptors) == sample_desc_offset);
static_assert(offsetof(Sample_kip_page, strings) == sample_strings_offset);

struct Sample_kernel_options {
  uint8_t magic[4];
  uint32_t version;
  uint32_t flags;
  uint32_t kmemsize;
  uint8_t uart[28];
  uint8_t release_address[8];  // unaligned: read and write it byte by byte
  char jdb_cmd[128];
  uint32_t tbuf_entries;
  uint32_t out_buf;
  uint32_t node;
};
static_assert(sizeof(Sample_kernel_options) == sample_layout::options_size);
static_assert(offsetof(Sample_kernel_options, version) == sample_layout::options_version_offset);
static_assert(offsetof(Sample_kernel_options, flags) == sample_layout::options_flags_offset);
static_assert(offsetof(Sample_kernel_options, kmemsize) == sample_layout::options_kmemsize_offset);
static_assert(offsetof(Sample_kernel_options, uart) == sample_layout::options_uart_offset);
static_assert(offsetof(Sample_kernel_options, release_address) ==
              sample_layout::options_release_offset);
static_assert(offsetof(Sample_kernel_options, jdb_cmd) == sample_layout::options_jdb_cmd_offset);
static_assert(offsetof(Sample_kernel_options, tbuf_entries) ==
              sample_layout::options_tbuf_entries_offset);
static_assert(offsetof(Sample_kernel_options, out_buf) == sample_layout::options_out_buf_offset);
static_assert(offsetof(Sample_kernel_options, node) == sample_layout::options_node_offset);

// One page and one record per node, in the sections that the linker script
// gives their own program headers (types 0x10 and 0x11).
struct Sample_kip_pages {
  Sample_kip_page page[sample_nodes];
};
struct Sample_options_records {
  Sample_kernel_options record[sample_nodes];
};
extern Sample_kip_pages sample_kip_pages;
extern Sample_options_records sample_options_records;
