#pragma once
// The kernel options record: one per node inside the kernel image, filled
// from the kernel's command line and the platform's console description.
#include <stddef.h>

#include "boot_modules.h"
#include "types.h"

struct uq_kernel_info_t;

// Magic, version and flags are accessed byte by byte, the release address
// too (it is not 8-byte aligned); the three values as whole 32-bit words.
struct Kernel_options {
  uint8_t magic[4];    // "CKqU"
  uint8_t version[4];
  uint8_t flags[4];
  uint32_t kmemsize;
  uint8_t uart[28];
  uint8_t release_address[8];
  char jdb_cmd[128];
  uint32_t tbuf_entries;
  uint32_t out_buf;
  uint32_t node;
};

static_assert(sizeof(Kernel_options) == 192);
static_assert(offsetof(Kernel_options, magic) == 0x00);
static_assert(offsetof(Kernel_options, version) == 0x04);
static_assert(offsetof(Kernel_options, flags) == 0x08);
static_assert(offsetof(Kernel_options, kmemsize) == 0x0c);
static_assert(offsetof(Kernel_options, uart) == 0x10);
static_assert(offsetof(Kernel_options, release_address) == 0x2c);
static_assert(offsetof(Kernel_options, jdb_cmd) == 0x34);
static_assert(offsetof(Kernel_options, tbuf_entries) == 0xb4);
static_assert(offsetof(Kernel_options, out_buf) == 0xb8);
static_assert(offsetof(Kernel_options, node) == 0xbc);

constexpr uint32_t Kernel_options_version = 4;

// Flag bits the kernel command line sets.
enum Kernel_option_flag : uint32_t {
  Kopt_wait = 0x1,
  Kopt_serial_esc = 0x2,
  Kopt_noserial = 0x4,
  Kopt_noscreen = 0x8,
  Kopt_esc = 0x10,
  Kopt_nojdb = 0x20,
  Kopt_nohlt = 0x80,
  Kopt_apic = 0x100,
  Kopt_loadcnt = 0x200,
  Kopt_watchdog = 0x400,
  Kopt_irq0 = 0x2000,
  Kopt_nosfn = 0x8000,
  Kopt_jdb_never_stop = 0x10000,
  Kopt_kmemsize = 0x20000,
  Kopt_tbuf_entries = 0x40000,
  Kopt_out_buf = 0x80000,
  // Set by the platform for the kernel, with the UART record.
  Kopt_platform_20 = 0x100000,
  Kopt_platform_21 = 0x200000,
  Kopt_platform_22 = 0x400000,
  Kopt_jdb_cmd = 0x800000,
};

uint32_t kernel_options_flags(const Kernel_options* o);
void kernel_options_set_flags(Kernel_options* o, uint32_t bits);  // ORs bits in

// The node's record: through the kernel's options header, else on the first
// page boundary behind the KIP. Fatal if the header has no record for node.
Kernel_options* find_kernel_options(const Module_view& kernel, uint64_t kernel_offset,
                                    unsigned node, const uq_kernel_info_t* kip);

// Fatal unless the record carries the magic and the version this loader fills.
void check_kernel_options(const Kernel_options* o);

void apply_kernel_cmdline(const char* cmdline, Kernel_options* o);

// Copies the "-utest_opts=" value into the KIP's "utest_opts=" placeholders.
void apply_utest_opts(const char* cmdline, uq_kernel_info_t* kip);

// The whole per-node options step: find, check, apply the command line, the
// platform's UART record and flags, and "-utest_opts=". Returns the record.
Kernel_options* setup_node_kernel_options(const Module_view& kernel, uint64_t kernel_offset,
                                          unsigned node, uq_kernel_info_t* kip,
                                          const char* kernel_cmdline);
