#pragma once
// QEMU's virt machine as a board: its facts, used by the board code, the
// host simulator, the image tool and the QEMU runner.
#include "board/board.h"
#include "board/psci.h"
#include "board/s32g/s32g_board.h"

namespace virt {
inline constexpr uint64_t Uart_base = 0x09000000;  // PL011, where no device tree says

inline constexpr char Machines[] = "linux,dummy-virt\0";

inline constexpr Board board = {
    .name = UQ_KIP_PLATFORM_VIRT,
    .ram_base = 0x40000000,
    // As on the S32G, so that the same kernels and modules fit both.
    .default_mod_addr = 0x81300000,
    .console = Console_kind::Pl011,
    .uart_base = Uart_base,
    .devices = {0x08000000, 0x40000000},  // below RAM
    // QEMU's PL011 clock is 24 MHz; its interrupt is SPI 1 (GIC INTID 33).
    .kernel_uart = {.clock_hz = 24000000, .baud = 115200, .irq = 33, .reg_shift = 0,
                    .type = UQ_UART_TYPE_PL011},
    .reset_reg = 0,
    .reset_value = 0,
    .machines = Machines,
#ifdef KICKSTAGE_HOST
    // QEMU's -cpu cortex-a53 (what kickstage qemu runs) answers as the
    // S32G2's cores do, less EL3 and, unless started there, EL2; its RAM
    // as kickstage qemu gives it by default.
    .host = {.title = "QEMU virt",
             .id_regs = &s32g::Id_regs,
             .sim = {0x40000000, 0x80000000, 0xb0000000},
             .qemu_machine = "virt"},
#endif
};
}  // namespace virt
