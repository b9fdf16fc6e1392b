#pragma once
// The NXP S32G board's facts, used by the board code, the loader's core,
// the host simulator and the image tool.
#include "board/board.h"
#include "hw.h"

namespace s32g {
inline constexpr uint64_t Uart_base = 0x401c8000;  // LINFlexD console, register shift 0
// The reset: a byte to the mode register, then the reset controller's
// two words and its key register, written a value and its complement.
inline constexpr uint64_t Reset_mode_reg = 0x40078018;
inline constexpr uint64_t Reset_key_reg = 0x40088000;
inline constexpr uint64_t Reset_ctrl_regs_end = 0x4008800c;
inline constexpr uint32_t Reset_key = 0x5af0;
inline constexpr uint32_t Reset_key_complement = 0xa50f;
// What the S32G2's Cortex-A53 cores (r0p4) answer in their identification
// registers, as the core's reference manual lists them; the simulated board
// answers the same.
inline constexpr hw::Id_reg_values Id_regs = {
    .midr_el1 = 0x410fd034,
    .mpidr_el1 = 0x80000000,
    .revidr_el1 = 0,
    .id_pfr0_el1 = 0x131,
    .id_pfr1_el1 = 0x11011,
    .id_dfr0_el1 = 0x3010066,
    .id_afr0_el1 = 0,
    .id_mmfr0_el1 = 0x10101105,
    .id_mmfr1_el1 = 0x40000000,
    .id_mmfr2_el1 = 0x1260000,
    .id_mmfr3_el1 = 0x2102211,
    .id_isar0_el1 = 0x2101110,
    .id_isar1_el1 = 0x13112111,
    .id_isar2_el1 = 0x21232042,
    .id_isar3_el1 = 0x1112131,
    .id_isar4_el1 = 0x11142,
    .id_isar5_el1 = 0x11121,
    .id_isar6_el1 = 0,
    .id_aa64dfr0_el1 = 0x10305106,
    .id_aa64dfr1_el1 = 0,
    .id_aa64isar0_el1 = 0x11120,
    .id_aa64isar1_el1 = 0,
    .id_aa64isar2_el1 = 0,
    .id_aa64mmfr0_el1 = 0x1122,
    .id_aa64mmfr1_el1 = 0,
    .id_aa64pfr0_el1 = 0x2222,
    .id_aa64pfr1_el1 = 0,
};

// Its own SoCs, and QEMU's virt machine, where kickstage qemu's plugin
// plays its UART and reset.
inline constexpr char Machines[] = "nxp,s32g2\0nxp,s32g3\0linux,dummy-virt\0";

inline constexpr Board board = {
    .name = UQ_KIP_PLATFORM_S32G,
    .ram_base = 0x80200000,
    .default_mod_addr = 0x81300000,
    .console = Console_kind::Linflex,
    .uart_base = Uart_base,
    .devices = {0x40000000, 0x40200000},  // the UART and the reset
    .kernel_uart = {.clock_hz = 0x016e1080, .baud = 115200 /* 8N1 */, .irq = 0x72, .reg_shift = 0,
                    .type = UQ_UART_TYPE_LINFLEX},
    .reset_reg = Reset_key_reg,
    .reset_value = Reset_key_complement,
    .machines = Machines,
#ifdef KICKSTAGE_HOST
    .host = {.title = "S32G",
             .id_regs = &Id_regs,
             .sim = {0x80000000, 0x80000000, 0xb0000000},
             .qemu_machine = "virt"},
#endif
};
}  // namespace s32g
