/*
 * The records the loader fills for the kernel and the root task, as plain C
 * (C99 or later, and C++): the kernel info page fields, the memory
 * descriptors, the kernel options record with its UART record, the module
 * info block, and the facts of the kernel entry. docs/boot-protocol.md
 * explains every field. All multi-byte fields are little-endian.
 *
 * A kernel includes this header to lay out its kernel info pages and kernel
 * options records; the loader fills the records through these very
 * definitions.
 */
#ifndef KICKSTAGE_BOOT_PROTOCOL_H
#define KICKSTAGE_BOOT_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define UQ_BOOT_ASSERT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define UQ_BOOT_ASSERT(cond, what) _Static_assert(cond, what)
#else
#define UQ_BOOT_ASSERT_JOIN2(a, b) a##b
#define UQ_BOOT_ASSERT_JOIN(a, b) UQ_BOOT_ASSERT_JOIN2(a, b)
#ifdef __COUNTER__
#define UQ_BOOT_ASSERT_ID __COUNTER__
#else
#define UQ_BOOT_ASSERT_ID __LINE__
#endif
#define UQ_BOOT_ASSERT(cond, what) \
  typedef char UQ_BOOT_ASSERT_JOIN(uq_boot_assert_, UQ_BOOT_ASSERT_ID)[(cond) ? 1 : -1]
#endif

#define UQ_BOOT_FIELD_AT(type, field, offset) \
  UQ_BOOT_ASSERT(offsetof(type, field) == (offset), #type "." #field " at " #offset)

/* ------------------------------------------------------------------------
 * How the loader finds the kernel's records
 * ------------------------------------------------------------------------ */

/* ELF program header types of the kernel image. The first header of each
 * type counts; its physical address and memory size give the area. */
#define UQ_PT_KIP 0x10u             /* kernel info pages, 4096 bytes per node */
#define UQ_PT_KERNEL_OPTIONS 0x11u  /* kernel options records, 192 bytes per node */

/* Without a UQ_PT_KIP header the loader looks for UQ_KIP_MAGIC on every
 * 4096-byte boundary of the loaded kernel's memory (node not checked). */

/* ------------------------------------------------------------------------
 * Kernel info page (KIP): one 4096-byte page per node
 * ------------------------------------------------------------------------ */

#define UQ_KIP_PAGE_SIZE 4096u
#define UQ_KIP_MAGIC 0x4BE67155u  /* the bytes "Uq", 0xE6, "K" */
#define UQ_KIP_VERSION_MASK 0xFF00FFFFu
#define UQ_KIP_VERSION 0x87004444u  /* (version & mask) must equal this */
/* Size of the fields below; a candidate page needs this many bytes of the
 * UQ_PT_KIP area, and the descriptor offset must be at least this. */
#define UQ_KIP_MIN_SIZE 760u
/* Written into platform_name: the board the image was made for. */
#define UQ_KIP_PLATFORM_S32G "s32g"
#define UQ_KIP_PLATFORM_VIRT "virt"  /* QEMU's virt machine */
#define UQ_KIP_PLATFORM_RPI3 "rpi3"  /* Raspberry Pi 3 Model B */
/* Feature strings the loader reads or writes (behind the version string). */
#define UQ_KIP_FEATURE_HYP "arm:hyp"          /* the kernel runs at EL2 */
#define UQ_KIP_FEATURE_UTEST_OPTS "utest_opts=" /* placeholder for "-utest_opts=" */

/* The boot processor's identification registers in the KIP, one 8-byte slot
 * each from 0x1f8 to 0x2f7, in slot order. REG(field, op0, op1, CRn, CRm,
 * op2, offset): the register whose name in lower case is the field, its
 * system register encoding (as MRS S<op0>_<op1>_C<CRn>_C<CRm>_<op2> reads
 * it) and its offset in the KIP. GAP(field, slots, offset): slots the loader
 * does not write. Expand it with two macros of those parameters
 * (UQ_KIP_ID_SKIP for the one that is not needed). */
#define UQ_KIP_ID_SKIP(...)
#define UQ_KIP_ID_SLOTS(REG, GAP)                 \
  REG(midr_el1, 3, 0, 0, 0, 0, 0x1f8)             \
  REG(mpidr_el1, 3, 0, 0, 0, 5, 0x200)            \
  REG(revidr_el1, 3, 0, 0, 0, 6, 0x208)           \
  REG(id_pfr0_el1, 3, 0, 0, 1, 0, 0x210)          \
  REG(id_pfr1_el1, 3, 0, 0, 1, 1, 0x218)          \
  GAP(reserved_220, 1, 0x220)                     \
  REG(id_dfr0_el1, 3, 0, 0, 1, 2, 0x228)          \
  REG(id_afr0_el1, 3, 0, 0, 1, 3, 0x230)          \
  REG(id_mmfr0_el1, 3, 0, 0, 1, 4, 0x238)         \
  REG(id_mmfr1_el1, 3, 0, 0, 1, 5, 0x240)         \
  REG(id_mmfr2_el1, 3, 0, 0, 1, 6, 0x248)         \
  REG(id_mmfr3_el1, 3, 0, 0, 1, 7, 0x250)         \
  REG(id_isar0_el1, 3, 0, 0, 2, 0, 0x258)         \
  REG(id_isar1_el1, 3, 0, 0, 2, 1, 0x260)         \
  REG(id_isar2_el1, 3, 0, 0, 2, 2, 0x268)         \
  REG(id_isar3_el1, 3, 0, 0, 2, 3, 0x270)         \
  REG(id_isar4_el1, 3, 0, 0, 2, 4, 0x278)         \
  REG(id_isar5_el1, 3, 0, 0, 2, 5, 0x280)         \
  REG(id_isar6_el1, 3, 0, 0, 2, 7, 0x288)         \
  GAP(reserved_290, 3, 0x290)                     \
  REG(id_aa64dfr0_el1, 3, 0, 0, 5, 0, 0x2a8)      \
  REG(id_aa64dfr1_el1, 3, 0, 0, 5, 1, 0x2b0)      \
  REG(id_aa64isar0_el1, 3, 0, 0, 6, 0, 0x2b8)     \
  REG(id_aa64isar1_el1, 3, 0, 0, 6, 1, 0x2c0)     \
  REG(id_aa64isar2_el1, 3, 0, 0, 6, 2, 0x2c8)     \
  REG(id_aa64mmfr0_el1, 3, 0, 0, 7, 0, 0x2d0)     \
  REG(id_aa64mmfr1_el1, 3, 0, 0, 7, 1, 0x2d8)     \
  GAP(reserved_2e0, 1, 0x2e0)                     \
  REG(id_aa64pfr0_el1, 3, 0, 0, 4, 0, 0x2e8)      \
  REG(id_aa64pfr1_el1, 3, 0, 0, 4, 1, 0x2f0)

typedef struct uq_boot_kip {
  uint32_t magic;            /* 0x000 read: the magic search */
  uint8_t reserved_004[4];
  uint32_t version;          /* 0x008 read: checked against UQ_KIP_VERSION */
  uint8_t reserved_00c[4];
  uint8_t strings_pos;       /* 0x010 read: strings start at KIP + 16 * this */
  uint8_t reserved_011[8];
  uint8_t node;              /* 0x019 read: the node of this page */
  uint8_t reserved_01a[0x48 - 0x1a];
  uint64_t root_pager_entry; /* 0x048 written: 0 if the node has none */
  uint8_t reserved_050[0x88 - 0x50];
  uint64_t root_task_entry;  /* 0x088 written: 0 if the node has none */
  uint8_t reserved_090[0xa8 - 0x90];
  uint32_t desc_room;        /* 0x0a8 neither read nor written by the loader */
  uint32_t desc_offset;      /* 0x0ac read: first memory descriptor, >= 760 */
  uint8_t reserved_0b0[0x1c0 - 0xb0];
  uint64_t mbi;              /* 0x1c0 written: module info block address */
  uint8_t reserved_1c8[0x1e0 - 0x1c8];
  char platform_name[16];    /* 0x1e0 written: the board's name, zero-padded */
  uint8_t reserved_1f0[8];
  /* 0x1f8 written: the boot processor's identification registers. */
#define UQ_KIP_ID_FIELD(field, op0, op1, crn, crm, op2, offset) uint64_t field;
#define UQ_KIP_ID_GAP_FIELD(field, slots, offset) uint64_t field[slots];
  UQ_KIP_ID_SLOTS(UQ_KIP_ID_FIELD, UQ_KIP_ID_GAP_FIELD)
#undef UQ_KIP_ID_FIELD
#undef UQ_KIP_ID_GAP_FIELD
} uq_boot_kip;

UQ_BOOT_ASSERT(sizeof(uq_boot_kip) == UQ_KIP_MIN_SIZE, "KIP fields end at 760");
UQ_BOOT_FIELD_AT(uq_boot_kip, magic, 0x000);
UQ_BOOT_FIELD_AT(uq_boot_kip, version, 0x008);
UQ_BOOT_FIELD_AT(uq_boot_kip, strings_pos, 0x010);
UQ_BOOT_FIELD_AT(uq_boot_kip, node, 0x019);
UQ_BOOT_FIELD_AT(uq_boot_kip, root_pager_entry, 0x048);
UQ_BOOT_FIELD_AT(uq_boot_kip, root_task_entry, 0x088);
UQ_BOOT_FIELD_AT(uq_boot_kip, desc_room, 0x0a8);
UQ_BOOT_FIELD_AT(uq_boot_kip, desc_offset, 0x0ac);
UQ_BOOT_FIELD_AT(uq_boot_kip, mbi, 0x1c0);
UQ_BOOT_FIELD_AT(uq_boot_kip, platform_name, 0x1e0);
#define UQ_KIP_ID_FIELD_AT(field, op0, op1, crn, crm, op2, offset) \
  UQ_BOOT_FIELD_AT(uq_boot_kip, field, offset);
#define UQ_KIP_ID_GAP_AT(field, slots, offset) UQ_BOOT_FIELD_AT(uq_boot_kip, field, offset);
UQ_KIP_ID_SLOTS(UQ_KIP_ID_FIELD_AT, UQ_KIP_ID_GAP_AT)
#undef UQ_KIP_ID_FIELD_AT
#undef UQ_KIP_ID_GAP_AT

/* The name the loader and the kernels of its family give the page. */
typedef uq_boot_kip uq_kernel_info_t;

/* ------------------------------------------------------------------------
 * Memory descriptors: 16 bytes each from KIP + desc_offset, first one
 * descriptor per RAM region, then one per reported used region. No count and
 * no end mark: the page must be zero behind the last one.
 * ------------------------------------------------------------------------ */

typedef struct uq_boot_mem_desc {
  uint64_t low;   /* type, sub-type, flag, start (low 10 bits cleared) */
  uint64_t high;  /* last byte of the range (low 10 bits set) */
} uq_boot_mem_desc;
UQ_BOOT_ASSERT(sizeof(uq_boot_mem_desc) == 16, "memory descriptor size");

#define UQ_MD_TYPE_MASK 0xFull
#define UQ_MD_SUB_SHIFT 4
#define UQ_MD_SUB_MASK 0xF0ull
#define UQ_MD_FLAG (1ull << 8)       /* segment of a loaded root pager or root task */
#define UQ_MD_GRAIN 1024ull          /* starts and ends are whole KiB */
#define UQ_MD_ADDR_MASK (~(UQ_MD_GRAIN - 1))

#define UQ_MD_TYPE(low) ((unsigned)((low) & UQ_MD_TYPE_MASK))
#define UQ_MD_SUB(low) ((unsigned)(((low) & UQ_MD_SUB_MASK) >> UQ_MD_SUB_SHIFT))
#define UQ_MD_START(low) ((low) & UQ_MD_ADDR_MASK)

/* Descriptor types. */
#define UQ_MD_RAM 0x1u         /* usable RAM, shrunk to whole KiB */
#define UQ_MD_RESERVED 0x2u    /* the kernel's own segments */
#define UQ_MD_ROOT_PAGER 0x3u  /* root pager segments */
#define UQ_MD_INFO 0xDu        /* information regions */
#define UQ_MD_ROOT_TASK 0xEu   /* memory handed to the root task */
#define UQ_MD_ARCH 0xFu        /* memory the platform keeps (reserved memory) */

/* Sub-types (types UQ_MD_INFO, UQ_MD_ROOT_TASK and UQ_MD_ARCH only). */
#define UQ_MD_SUB_NONE 0u
/* Root task segments, the module info block and the packed modules. */
#define UQ_MD_SUB_BOOT_MODULES 7u

/* ------------------------------------------------------------------------
 * Kernel options record: 192 bytes per node
 * ------------------------------------------------------------------------ */

#define UQ_KOPT_SIZE 192u
#define UQ_KOPT_MAGIC 0x55714B43u  /* the bytes "CKqU" */
#define UQ_KOPT_VERSION 4u
#define UQ_KOPT_JDB_CMD_SIZE 128u  /* text up to 127 characters and a zero */

/* The console UART as the platform describes it (28 bytes at 0x10);
 * type says which UART it is. */
#define UQ_UART_TYPE_PL011 1u    /* QEMU virt: PL011 */
#define UQ_UART_TYPE_LINFLEX 2u  /* S32G: LINFlexD in UART mode */
#define UQ_UART_TYPE_MINI 3u     /* Raspberry Pi 3: the BCM283x mini UART */
typedef struct uq_boot_uart {
  uint8_t reserved_0[8];  /* written as 0 */
  uint8_t clock_hz[4];    /* 32-bit input clock of the UART in Hz (PL011: 24 MHz; S32G: 0x016E1080) */
  uint8_t baud[4];        /* 32-bit baud rate the kernel is told */
  uint8_t irq[2];         /* 16-bit interrupt number */
  uint8_t reg_shift;      /* register offsets are shifted left by this: a spacing of 1 << reg_shift bytes */
  uint8_t type;           /* which UART: UQ_UART_TYPE_* */
  uint8_t base[8];        /* 64-bit physical base of the registers */
} uq_boot_uart;
UQ_BOOT_ASSERT(sizeof(uq_boot_uart) == 28, "UART record size");
UQ_BOOT_FIELD_AT(uq_boot_uart, clock_hz, 8);
UQ_BOOT_FIELD_AT(uq_boot_uart, baud, 12);
UQ_BOOT_FIELD_AT(uq_boot_uart, irq, 16);
UQ_BOOT_FIELD_AT(uq_boot_uart, reg_shift, 18);
UQ_BOOT_FIELD_AT(uq_boot_uart, type, 19);
UQ_BOOT_FIELD_AT(uq_boot_uart, base, 20);

/* The record's multi-byte fields lie at odd offsets inside the options
 * record: a kernel reads them with these, byte by byte, little-endian. */
static inline uint64_t uq_boot_le(const uint8_t* bytes, unsigned count) {
  uint64_t v = 0;
  while (count-- > 0)
    v = v << 8 | bytes[count];
  return v;
}
static inline uint32_t uq_boot_uart_clock_hz(const uq_boot_uart* u) { return (uint32_t)uq_boot_le(u->clock_hz, 4); }
static inline uint32_t uq_boot_uart_baud(const uq_boot_uart* u) { return (uint32_t)uq_boot_le(u->baud, 4); }
static inline uint16_t uq_boot_uart_irq(const uq_boot_uart* u) { return (uint16_t)uq_boot_le(u->irq, 2); }
static inline uint64_t uq_boot_uart_base(const uq_boot_uart* u) { return uq_boot_le(u->base, 8); }
/* Bytes between two neighbouring registers of the UART. */
static inline uint64_t uq_boot_uart_reg_spacing(const uq_boot_uart* u) { return (uint64_t)1 << u->reg_shift; }

typedef struct uq_boot_kernel_options {
  uint8_t magic[4];            /* 0x00 read: "CKqU" */
  uint32_t version;            /* 0x04 read: UQ_KOPT_VERSION */
  uint32_t flags;              /* 0x08 bits ORed in, never cleared */
  uint32_t kmemsize;           /* 0x0c " -kmemsize" */
  uq_boot_uart uart;           /* 0x10 the platform's UART record */
  uint8_t release_address[8];  /* 0x2c 64-bit, not 8-byte aligned */
  char jdb_cmd[UQ_KOPT_JDB_CMD_SIZE]; /* 0x34 " -jdb_cmd" text */
  uint32_t tbuf_entries;       /* 0xb4 " -tbuf_entries" */
  uint32_t out_buf;            /* 0xb8 " -out_buf" */
  uint32_t node;               /* 0xbc read: the node of this record */
} uq_boot_kernel_options;

UQ_BOOT_ASSERT(sizeof(uq_boot_kernel_options) == UQ_KOPT_SIZE, "kernel options size");
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, magic, 0x00);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, version, 0x04);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, flags, 0x08);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, kmemsize, 0x0c);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, uart, 0x10);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, release_address, 0x2c);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, jdb_cmd, 0x34);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, tbuf_entries, 0xb4);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, out_buf, 0xb8);
UQ_BOOT_FIELD_AT(uq_boot_kernel_options, node, 0xbc);

/* Flag bits. The kernel command line options count only behind a blank. */
#define UQ_KOPT_WAIT 0x1u              /* " -wait" */
#define UQ_KOPT_SERIAL_ESC 0x2u        /* " -serial_esc" */
#define UQ_KOPT_NOSERIAL 0x4u          /* " -noserial", or the loader's "-noserial" */
#define UQ_KOPT_NOSCREEN 0x8u          /* " -noscreen" */
#define UQ_KOPT_ESC 0x10u              /* " -esc" */
#define UQ_KOPT_NOJDB 0x20u            /* " -nojdb" */
#define UQ_KOPT_NOHLT 0x80u            /* " -nohlt" */
#define UQ_KOPT_APIC 0x100u            /* " -apic" */
#define UQ_KOPT_LOADCNT 0x200u         /* " -loadcnt" */
#define UQ_KOPT_WATCHDOG 0x400u        /* " -watchdog" */
#define UQ_KOPT_IRQ0 0x2000u           /* " -irq0" */
#define UQ_KOPT_NOSFN 0x8000u          /* " -nosfn" */
#define UQ_KOPT_JDB_NEVER_STOP 0x10000u /* " -jdb_never_stop" */
#define UQ_KOPT_KMEMSIZE 0x20000u      /* " -kmemsize" with a value: kmemsize valid */
#define UQ_KOPT_TBUF_ENTRIES 0x40000u  /* " -tbuf_entries" with a value */
#define UQ_KOPT_OUT_BUF 0x80000u       /* " -out_buf" with a value */
#define UQ_KOPT_PLATFORM_20 0x100000u  /* set by the platform, for the kernel */
#define UQ_KOPT_PLATFORM_21 0x200000u  /* set by the platform, for the kernel */
#define UQ_KOPT_PLATFORM_22 0x400000u  /* set by the platform, for the kernel */
#define UQ_KOPT_JDB_CMD 0x800000u      /* " -jdb_cmd" with a value: jdb_cmd valid */

/* ------------------------------------------------------------------------
 * Module info block (MBI): a 48-byte header, 32-byte records, then the
 * command lines (each in a slot of its length + 1 rounded up to 8)
 * ------------------------------------------------------------------------ */

#define UQ_MBI_MAX_RECORDS 128u
#define UQ_MBI_FDT_NAME ".fdt"  /* command line of the device tree record */

typedef struct uq_boot_mbi {
  uint8_t reserved_00[16];  /* zero */
  uint64_t mods_ptr;        /* 0x10 first record: block + 48 */
  uint32_t mods_count;      /* 0x18 number of records */
  uint8_t reserved_1c[20];  /* zero */
} uq_boot_mbi;
UQ_BOOT_ASSERT(sizeof(uq_boot_mbi) == 48, "module info block header size");
UQ_BOOT_FIELD_AT(uq_boot_mbi, mods_ptr, 0x10);
UQ_BOOT_FIELD_AT(uq_boot_mbi, mods_count, 0x18);
UQ_BOOT_FIELD_AT(uq_boot_mbi, reserved_1c, 0x1c);

/* The name the loader and the root tasks of its family give the block. */
typedef uq_boot_mbi uqutil_uqmod_info;

typedef struct uq_boot_mbi_module {
  uint64_t flags;    /* 0x00 module kind (UQ_MOD_KIND_*); 0 for ".fdt" */
  uint64_t start;    /* 0x08 first byte of the module's data */
  uint64_t end;      /* 0x10 one past the last byte */
  uint64_t cmdline;  /* 0x18 zero-terminated copy in the block, 0 if none */
} uq_boot_mbi_module;
UQ_BOOT_ASSERT(sizeof(uq_boot_mbi_module) == 32, "module record size");
UQ_BOOT_FIELD_AT(uq_boot_mbi_module, flags, 0x00);
UQ_BOOT_FIELD_AT(uq_boot_mbi_module, start, 0x08);
UQ_BOOT_FIELD_AT(uq_boot_mbi_module, end, 0x10);
UQ_BOOT_FIELD_AT(uq_boot_mbi_module, cmdline, 0x18);

/* Module kinds: records of kinds 1 to 3 come first, in image order. */
#define UQ_MOD_KIND_MASK 7u
#define UQ_MOD_KIND_OTHER 0u
#define UQ_MOD_KIND_KERNEL 1u
#define UQ_MOD_KIND_ROOT_PAGER 2u
#define UQ_MOD_KIND_ROOT_TASK 3u

/* ------------------------------------------------------------------------
 * Entry state
 * ------------------------------------------------------------------------ */

/* The kernel entry (ELF e_entry, plus the load offset if the kernel was
 * shifted) is called as a function without arguments, at the exception level
 * the firmware ran the loader at, with the firmware's MMU, cache and
 * interrupt settings and its boot services still active. The root pager and
 * root task entries are only written into the KIP; the kernel calls them. */
#define UQ_KERNEL_SHIFT_ALIGN 0x200000ull  /* a shifted kernel lands on 2 MiB */

#endif /* KICKSTAGE_BOOT_PROTOCOL_H */
