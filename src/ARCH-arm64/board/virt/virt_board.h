#pragma once
// QEMU's virt machine as a board: its facts, used by the board code, the
// host simulator, the image tool and the QEMU runner.
#include "board/board.h"
#include "board/psci.h"

namespace virt {
inline constexpr uint64_t Uart_base = 0x09000000;  // PL011, where no device tree says

inline constexpr Board board = {
    .name = "virt",
    .title = "QEMU virt",
    .ram_base = 0x40000000,
    // As on the S32G, so that the same kernels and modules fit both.
    .default_mod_addr = 0x81300000,
    .console = Console_kind::Pl011,
    .uart_base = Uart_base,
    .devices = {0x08000000, 0x40000000},  // below RAM
    // QEMU's PL011 clock is 24 MHz; its interrupt is SPI 1 (GIC INTID 33).
    .kernel_uart = {.value_8 = 24000000, .baud = 115200, .irq = 33, .reg_shift = 0,
                    .type = 1 /* PL011 */},
    .reset_reg = 0,
    .reset_value = 0,
};
}  // namespace virt
