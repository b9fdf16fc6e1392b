#pragma once
// Byte offsets of the records the loader fills for the kernel, the root
// pager and the root task, for code that reads them byte by byte (the
// report, the root task, the tests). Every value comes from the boot
// protocol header; everything is little-endian.
#include <stddef.h>
#include <stdint.h>

#include "kickstage/boot_protocol.h"

namespace sample_layout {

// Kernel info page, one 4096-byte page per node.
constexpr uint32_t kip_size = UQ_KIP_PAGE_SIZE;
constexpr uint32_t kip_magic_offset = offsetof(uq_boot_kip, magic);
constexpr uint32_t kip_version_offset = offsetof(uq_boot_kip, version);
constexpr uint32_t kip_strings_pos_offset = offsetof(uq_boot_kip, strings_pos);
constexpr uint32_t kip_node_offset = offsetof(uq_boot_kip, node);
constexpr uint32_t kip_root_pager_offset = offsetof(uq_boot_kip, root_pager_entry);
constexpr uint32_t kip_root_task_offset = offsetof(uq_boot_kip, root_task_entry);
constexpr uint32_t kip_desc_room_offset = offsetof(uq_boot_kip, desc_room);
constexpr uint32_t kip_desc_offset_offset = offsetof(uq_boot_kip, desc_offset);
constexpr uint32_t kip_mbi_offset = offsetof(uq_boot_kip, mbi);
constexpr uint32_t kip_platform_offset = offsetof(uq_boot_kip, platform_name);
constexpr uint32_t kip_platform_size = sizeof(uq_boot_kip::platform_name);
constexpr uint32_t kip_min_desc_offset = UQ_KIP_MIN_SIZE;
constexpr uint32_t kip_magic = UQ_KIP_MAGIC;
constexpr uint32_t kip_version_mask = UQ_KIP_VERSION_MASK;
constexpr uint32_t kip_version_expected = UQ_KIP_VERSION;
constexpr uint32_t desc_size = sizeof(uq_boot_mem_desc);
constexpr const char* utest_opts_prefix = UQ_KIP_FEATURE_UTEST_OPTS;
constexpr const char* hyp_feature = UQ_KIP_FEATURE_HYP;

// Kernel options record, one 192-byte record per node.
constexpr uint32_t options_size = UQ_KOPT_SIZE;
constexpr uint32_t options_magic_offset = offsetof(uq_boot_kernel_options, magic);
constexpr uint32_t options_version_offset = offsetof(uq_boot_kernel_options, version);
constexpr uint32_t options_flags_offset = offsetof(uq_boot_kernel_options, flags);
constexpr uint32_t options_kmemsize_offset = offsetof(uq_boot_kernel_options, kmemsize);
constexpr uint32_t options_uart_offset = offsetof(uq_boot_kernel_options, uart);
constexpr uint32_t options_uart_size = sizeof(uq_boot_uart);
constexpr uint32_t options_release_offset = offsetof(uq_boot_kernel_options, release_address);
constexpr uint32_t options_jdb_cmd_offset = offsetof(uq_boot_kernel_options, jdb_cmd);
constexpr uint32_t options_jdb_cmd_size = UQ_KOPT_JDB_CMD_SIZE;
constexpr uint32_t options_tbuf_entries_offset = offsetof(uq_boot_kernel_options, tbuf_entries);
constexpr uint32_t options_out_buf_offset = offsetof(uq_boot_kernel_options, out_buf);
constexpr uint32_t options_node_offset = offsetof(uq_boot_kernel_options, node);
constexpr uint8_t options_magic[4] = {
    uint8_t(UQ_KOPT_MAGIC), uint8_t(UQ_KOPT_MAGIC >> 8), uint8_t(UQ_KOPT_MAGIC >> 16),
    uint8_t(UQ_KOPT_MAGIC >> 24)};
constexpr uint32_t options_version = UQ_KOPT_VERSION;

// Module info block: a 48-byte header, then 32-byte records.
constexpr uint32_t mbi_header_size = sizeof(uq_boot_mbi);
constexpr uint32_t mbi_mods_ptr_offset = offsetof(uq_boot_mbi, mods_ptr);
constexpr uint32_t mbi_mods_count_offset = offsetof(uq_boot_mbi, mods_count);
constexpr uint32_t mbi_record_size = sizeof(uq_boot_mbi_module);
constexpr uint32_t mbi_record_flags_offset = offsetof(uq_boot_mbi_module, flags);
constexpr uint32_t mbi_record_start_offset = offsetof(uq_boot_mbi_module, start);
constexpr uint32_t mbi_record_end_offset = offsetof(uq_boot_mbi_module, end);
constexpr uint32_t mbi_record_cmdline_offset = offsetof(uq_boot_mbi_module, cmdline);
constexpr uint32_t mbi_max_records = UQ_MBI_MAX_RECORDS;

// Identification registers the loader copies into the KIP, with the names
// the report prints.
struct Id_register {
  const char* name;
  uint32_t offset;
};
#define SAMPLE_ID_REGISTER(reg, ...) {#reg, offsetof(uq_boot_kip, reg)},
constexpr Id_register id_registers[] = {UQ_KIP_ID_SLOTS(SAMPLE_ID_REGISTER, UQ_KIP_ID_SKIP)};
#undef SAMPLE_ID_REGISTER

// Little-endian reads byte by byte: records may be unaligned, and with the
// MMU off an unaligned wide access faults.
inline uint64_t read_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline uint32_t read32(const uint8_t* p) { return uint32_t(read_le(p, 4)); }
inline uint64_t read64(const uint8_t* p) { return read_le(p, 8); }

}  // namespace sample_layout
