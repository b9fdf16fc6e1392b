#pragma once
// Byte offsets of the records the loader fills for the kernel, the root
// pager and the root task. Shared by the sample kernel, the report and the
// tests; everything is little-endian.
#include <stdint.h>

namespace sample_layout {

// Kernel info page, one 4096-byte page per node.
constexpr uint32_t kip_size = 4096;
constexpr uint32_t kip_magic_offset = 0x00;
constexpr uint32_t kip_version_offset = 0x08;
constexpr uint32_t kip_strings_pos_offset = 0x10;  // strings at KIP + 16 * byte
constexpr uint32_t kip_node_offset = 0x19;
constexpr uint32_t kip_root_pager_offset = 0x48;
constexpr uint32_t kip_root_task_offset = 0x88;
constexpr uint32_t kip_desc_room_offset = 0xA8;    // low half of the word
constexpr uint32_t kip_desc_offset_offset = 0xAC;  // high half of the word
constexpr uint32_t kip_mbi_offset = 0x1C0;
constexpr uint32_t kip_platform_offset = 0x1E0;
constexpr uint32_t kip_platform_size = 16;
constexpr uint32_t kip_min_desc_offset = 760;
constexpr uint32_t kip_magic = 0x4BE67155;
constexpr uint32_t kip_version_mask = 0xFF00FFFF;
constexpr uint32_t kip_version_expected = 0x87004444;
constexpr uint32_t desc_size = 16;
constexpr const char* utest_opts_prefix = "utest_opts=";
constexpr const char* hyp_feature = "arm:hyp";

// Kernel options record, one 192-byte record per node.
constexpr uint32_t options_size = 192;
constexpr uint32_t options_magic_offset = 0x00;
constexpr uint32_t options_version_offset = 0x04;
constexpr uint32_t options_flags_offset = 0x08;
constexpr uint32_t options_kmemsize_offset = 0x0C;
constexpr uint32_t options_uart_offset = 0x10;
constexpr uint32_t options_uart_size = 28;
constexpr uint32_t options_release_offset = 0x2C;  // not 8-byte aligned
constexpr uint32_t options_jdb_cmd_offset = 0x34;
constexpr uint32_t options_jdb_cmd_size = 128;
constexpr uint32_t options_tbuf_entries_offset = 0xB4;
constexpr uint32_t options_out_buf_offset = 0xB8;
constexpr uint32_t options_node_offset = 0xBC;
constexpr uint8_t options_magic[4] = {0x43, 0x4B, 0x71, 0x55};  // "CKqU"
constexpr uint32_t options_version = 4;

// Module info block: a 48-byte header, then 32-byte records.
constexpr uint32_t mbi_header_size = 48;
constexpr uint32_t mbi_mods_ptr_offset = 0x10;
constexpr uint32_t mbi_mods_count_offset = 0x18;
constexpr uint32_t mbi_record_size = 32;
constexpr uint32_t mbi_record_flags_offset = 0x00;
constexpr uint32_t mbi_record_start_offset = 0x08;
constexpr uint32_t mbi_record_end_offset = 0x10;
constexpr uint32_t mbi_record_cmdline_offset = 0x18;
constexpr uint32_t mbi_max_records = 128;

// Identification registers the loader copies into the KIP.
struct Id_register {
  const char* name;
  uint32_t offset;
};
constexpr Id_register id_registers[] = {
    {"midr_el1", 0x1F8},         {"mpidr_el1", 0x200},
    {"revidr_el1", 0x208},       {"id_pfr0_el1", 0x210},
    {"id_pfr1_el1", 0x218},      {"id_dfr0_el1", 0x228},
    {"id_afr0_el1", 0x230},      {"id_mmfr0_el1", 0x238},
    {"id_mmfr1_el1", 0x240},     {"id_mmfr2_el1", 0x248},
    {"id_mmfr3_el1", 0x250},     {"id_isar0_el1", 0x258},
    {"id_isar1_el1", 0x260},     {"id_isar2_el1", 0x268},
    {"id_isar3_el1", 0x270},     {"id_isar4_el1", 0x278},
    {"id_isar5_el1", 0x280},     {"id_isar6_el1", 0x288},
    {"id_aa64dfr0_el1", 0x2A8},  {"id_aa64dfr1_el1", 0x2B0},
    {"id_aa64isar0_el1", 0x2B8}, {"id_aa64isar1_el1", 0x2C0},
    {"id_aa64isar2_el1", 0x2C8}, {"id_aa64mmfr0_el1", 0x2D0},
    {"id_aa64mmfr1_el1", 0x2D8}, {"id_aa64pfr0_el1", 0x2E8},
    {"id_aa64pfr1_el1", 0x2F0},
};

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
