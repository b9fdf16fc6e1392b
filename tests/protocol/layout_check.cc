// The boot protocol header against the loader's own structures and
// constants: same sizes, same field offsets, same values. Compiled in the
// host build and in the target build; it has no code, only checks.
#include "kickstage/boot_protocol.h"

#include <stddef.h>

#include "boot_modules.h"
#include "elf_loader.h"
#include "init_kip.h"
#include "kernel_options.h"
#include "mbi.h"
#include "platform_if.h"
#include "board/s32g/s32g_board.h"
#include "board/virt/virt_board.h"

// Text constants compared at compile time, zero byte included.
constexpr bool same_text(const char* a, const char* b) {
  // Since the loop goes on only while both characters agree, a zero in a is also the end of b. For
  // "ab" and "abc" it stops at the third position, where 0 differs from 'c', and the result is
  // false.
  for (; *a == *b; ++a, ++b)
    if (!*a)
      return true;
  return false;
}

// Offset and size are both needed: a field that shrank in front of padding would leave the next
// offset unchanged. Types are not compared, only their sizes. The message names the loader's
// field, for example "Mem_desc::low size". The final semicolon comes from the place of use.
#define SAME_FIELD(loader_type, loader_field, protocol_type, protocol_field)                   \
  static_assert(offsetof(loader_type, loader_field) == offsetof(protocol_type, protocol_field), \
                #loader_type "::" #loader_field);                                               \
  static_assert(sizeof(loader_type::loader_field) == sizeof(protocol_type::protocol_field),     \
                #loader_type "::" #loader_field " size")

// Kernel info page.
static_assert(sizeof(uq_kernel_info_t) == sizeof(uq_boot_kip));
// Equal total sizes would not reveal two fields that changed places, hence the comparison field by
// field.
SAME_FIELD(uq_kernel_info_t, magic, uq_boot_kip, magic);
SAME_FIELD(uq_kernel_info_t, version, uq_boot_kip, version);
// The two sides name some fields differently, as here and in the entry points below, so the macro
// takes both names.
SAME_FIELD(uq_kernel_info_t, version_strings, uq_boot_kip, strings_pos);
SAME_FIELD(uq_kernel_info_t, node, uq_boot_kip, node);
SAME_FIELD(uq_kernel_info_t, pivrax_ip, uq_boot_kip, root_pager_entry);
SAME_FIELD(uq_kernel_info_t, roottask_ip, uq_boot_kip, root_task_entry);
SAME_FIELD(uq_kernel_info_t, mem_desc_room, uq_boot_kip, desc_room);
SAME_FIELD(uq_kernel_info_t, mem_desc_offset, uq_boot_kip, desc_offset);
SAME_FIELD(uq_kernel_info_t, mbi, uq_boot_kip, mbi);
SAME_FIELD(uq_kernel_info_t, platform_name, uq_boot_kip, platform_name);
// The ID registers have the same name on both sides, so one argument serves for both. A register
// added to both structures needs its own line here to be compared.
#define SAME_ID_REG(name) SAME_FIELD(uq_kernel_info_t, name, uq_boot_kip, name)
SAME_ID_REG(midr_el1);
SAME_ID_REG(mpidr_el1);
SAME_ID_REG(revidr_el1);
SAME_ID_REG(id_pfr0_el1);
SAME_ID_REG(id_pfr1_el1);
SAME_ID_REG(id_dfr0_el1);
SAME_ID_REG(id_afr0_el1);
SAME_ID_REG(id_mmfr0_el1);
SAME_ID_REG(id_mmfr1_el1);
SAME_ID_REG(id_mmfr2_el1);
SAME_ID_REG(id_mmfr3_el1);
SAME_ID_REG(id_isar0_el1);
SAME_ID_REG(id_isar1_el1);
SAME_ID_REG(id_isar2_el1);
SAME_ID_REG(id_isar3_el1);
SAME_ID_REG(id_isar4_el1);
SAME_ID_REG(id_isar5_el1);
SAME_ID_REG(id_isar6_el1);
SAME_ID_REG(id_aa64dfr0_el1);
SAME_ID_REG(id_aa64dfr1_el1);
SAME_ID_REG(id_aa64isar0_el1);
SAME_ID_REG(id_aa64isar1_el1);
SAME_ID_REG(id_aa64isar2_el1);
SAME_ID_REG(id_aa64mmfr0_el1);
SAME_ID_REG(id_aa64mmfr1_el1);
SAME_ID_REG(id_aa64pfr0_el1);
SAME_ID_REG(id_aa64pfr1_el1);
// From here on values are compared, not layout. A mismatch stops the build, so a constant has to
// change on both sides together.
static_assert(Kip_magic == UQ_KIP_MAGIC);
static_assert(Kip_page_size == UQ_KIP_PAGE_SIZE);
static_assert(Seg_kind_kip == UQ_PT_KIP);
static_assert(Seg_kind_options == UQ_PT_KERNEL_OPTIONS);
// Comparing the names with == would compare pointers, not text. The boards must stay usable in
// constant expressions for this to compile.
static_assert(same_text(s32g::board.name, UQ_KIP_PLATFORM_S32G));
static_assert(same_text(virt::board.name, UQ_KIP_PLATFORM_VIRT));
static_assert(s32g::board.kernel_uart.type == UQ_UART_TYPE_LINFLEX);
static_assert(virt::board.kernel_uart.type == UQ_UART_TYPE_PL011);
static_assert(same_text(Kip_feature_hyp, UQ_KIP_FEATURE_HYP));
static_assert(same_text(Kip_feature_utest_opts, UQ_KIP_FEATURE_UTEST_OPTS));

// Memory descriptors.
static_assert(sizeof(Mem_desc) == sizeof(uq_boot_mem_desc));
// The protocol tests copy a Mem_desc byte for byte into a uq_boot_mem_desc before decoding it,
// which works only while these two fields coincide.
SAME_FIELD(Mem_desc, low, uq_boot_mem_desc, low);
SAME_FIELD(Mem_desc, high, uq_boot_mem_desc, high);
// The type values are compared here; how type, sub-type, flag and start share the low word is
// checked by the descriptor tests.
static_assert(Mem_desc_ram == UQ_MD_RAM);
static_assert(Mem_desc_reserved == UQ_MD_RESERVED);
static_assert(Mem_desc_root_pager == UQ_MD_ROOT_PAGER);
static_assert(Mem_desc_info == UQ_MD_INFO);
static_assert(Mem_desc_root_task == UQ_MD_ROOT_TASK);
static_assert(Mem_desc_arch == UQ_MD_ARCH);

// Kernel options record and the platform's UART record.
static_assert(sizeof(Kernel_options) == sizeof(uq_boot_kernel_options));
// The command line test passes a uq_boot_kernel_options to the loader's parser as a
// Kernel_options, so each field written there has to lie where the header puts it.
SAME_FIELD(Kernel_options, magic, uq_boot_kernel_options, magic);
SAME_FIELD(Kernel_options, version, uq_boot_kernel_options, version);
SAME_FIELD(Kernel_options, flags, uq_boot_kernel_options, flags);
SAME_FIELD(Kernel_options, kmemsize, uq_boot_kernel_options, kmemsize);
// The UART record is compared as one block, without looking at the fields inside it.
SAME_FIELD(Kernel_options, uart, uq_boot_kernel_options, uart);
SAME_FIELD(Kernel_options, release_address, uq_boot_kernel_options, release_address);
SAME_FIELD(Kernel_options, jdb_cmd, uq_boot_kernel_options, jdb_cmd);
SAME_FIELD(Kernel_options, tbuf_entries, uq_boot_kernel_options, tbuf_entries);
SAME_FIELD(Kernel_options, out_buf, uq_boot_kernel_options, out_buf);
SAME_FIELD(Kernel_options, node, uq_boot_kernel_options, node);
// The S32G test copies sizeof(uq_boot_uart) bytes out of kernel_uart_config, so a smaller source
// would be read past its end.
static_assert(sizeof(kernel_uart_config) == sizeof(uq_boot_uart));
static_assert(Kernel_options_version == UQ_KOPT_VERSION);
// The flags are compared one by one, so a new flag needs a line of its own.
static_assert(Kopt_wait == UQ_KOPT_WAIT);
static_assert(Kopt_serial_esc == UQ_KOPT_SERIAL_ESC);
static_assert(Kopt_noserial == UQ_KOPT_NOSERIAL);
static_assert(Kopt_noscreen == UQ_KOPT_NOSCREEN);
static_assert(Kopt_esc == UQ_KOPT_ESC);
static_assert(Kopt_nojdb == UQ_KOPT_NOJDB);
static_assert(Kopt_nohlt == UQ_KOPT_NOHLT);
static_assert(Kopt_apic == UQ_KOPT_APIC);
static_assert(Kopt_loadcnt == UQ_KOPT_LOADCNT);
static_assert(Kopt_watchdog == UQ_KOPT_WATCHDOG);
static_assert(Kopt_irq0 == UQ_KOPT_IRQ0);
static_assert(Kopt_nosfn == UQ_KOPT_NOSFN);
static_assert(Kopt_jdb_never_stop == UQ_KOPT_JDB_NEVER_STOP);
// These four flags accompany a field of the record. In the command line test -kmemsize=65536 sets
// both the flag and the field, while out_buf, not given, stays 0 with its flag clear.
static_assert(Kopt_kmemsize == UQ_KOPT_KMEMSIZE);
static_assert(Kopt_tbuf_entries == UQ_KOPT_TBUF_ENTRIES);
static_assert(Kopt_out_buf == UQ_KOPT_OUT_BUF);
static_assert(Kopt_jdb_cmd == UQ_KOPT_JDB_CMD);
// These three bits carry only a number in their names. The S32G test expects all of them in
// kernel_option_flags after the platform's init.
static_assert(Kopt_platform_20 == UQ_KOPT_PLATFORM_20);
static_assert(Kopt_platform_21 == UQ_KOPT_PLATFORM_21);
static_assert(Kopt_platform_22 == UQ_KOPT_PLATFORM_22);

// Module info block.
static_assert(sizeof(uqutil_uqmod_info) == sizeof(uq_boot_mbi));
// The block refers to the modules by a pointer and a count, so these two fields must match before
// any module record can be found.
SAME_FIELD(uqutil_uqmod_info, mods_ptr, uq_boot_mbi, mods_ptr);
SAME_FIELD(uqutil_uqmod_info, mods_count, uq_boot_mbi, mods_count);
static_assert(sizeof(Mbi_module) == sizeof(uq_boot_mbi_module));
// In an array of these records a differing size would displace every record after the first, so
// the size check above matters as much as the offsets.
SAME_FIELD(Mbi_module, flags, uq_boot_mbi_module, flags);
SAME_FIELD(Mbi_module, start, uq_boot_mbi_module, start);
SAME_FIELD(Mbi_module, end, uq_boot_mbi_module, end);
SAME_FIELD(Mbi_module, cmdline, uq_boot_mbi_module, cmdline);
// The kinds are compared by value, so reordering them on one side alone fails here.
static_assert(Kind_other == UQ_MOD_KIND_OTHER);
static_assert(Kind_kernel == UQ_MOD_KIND_KERNEL);
static_assert(Kind_root_pager == UQ_MOD_KIND_ROOT_PAGER);
static_assert(Kind_root_task == UQ_MOD_KIND_ROOT_TASK);
