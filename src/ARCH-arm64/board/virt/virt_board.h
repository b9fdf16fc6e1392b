#pragma once
// QEMU's virt machine as a board: its facts, used by the board code, the
// host simulator, the image tool and the QEMU runner.
#include "board/board.h"

namespace virt {
inline constexpr uint64_t Uart_base = 0x09000000;  // PL011, where no device tree says
// PSCI functions (SMC32 calling convention), by HVC at EL1, SMC at EL2.
inline constexpr uint32_t Psci_system_off = 0x84000008;
inline constexpr uint32_t Psci_system_reset = 0x84000009;

inline constexpr Board board = {
    .name = "virt",
    .title = "QEMU virt",
    .ram_base = 0x40000000,
    // As on the S32G, so that the same kernels and modules fit both.
    .default_mod_addr = 0x81300000,
    .console = Console_kind::Pl011,
    .uart_base = Uart_base,
    // QEMU's PL011 clock is 24 MHz; its interrupt is SPI 1 (GIC INTID 33).
    .kernel_uart = {.value_8 = 24000000, .baud = 115200, .irq = 33, .reg_shift = 0,
                    .type = 1 /* PL011 */},
    .reset_reg = 0,
    .reset_value = 0,
};
}  // namespace virt
