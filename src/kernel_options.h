#pragma once
// The kernel options record: one per node inside the kernel image, filled
// from the kernel's command line and the platform's console description.
#include <stddef.h>

#include "kickstage/boot_protocol.h"

#include "boot_modules.h"
#include "types.h"

// The record as the kernel lays it out. Magic, version and flags are
// accessed byte by byte, the release address too (it is not 8-byte
// aligned); the three values as whole 32-bit words.
using Kernel_options = uq_boot_kernel_options;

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
