#pragma once
// The NXP S32G board's facts, used by the board code, the loader's core,
// the host simulator and the image tool.
#include "board/board.h"

namespace s32g {
inline constexpr uint64_t Uart_base = 0x401c8000;  // LINFlexD console, register shift 0
// The reset: a byte to the mode register, then the reset controller's
// two words and its key register, written a value and its complement.
inline constexpr uint64_t Reset_mode_reg = 0x40078018;
inline constexpr uint64_t Reset_key_reg = 0x40088000;
inline constexpr uint64_t Reset_ctrl_regs_end = 0x4008800c;
inline constexpr uint32_t Reset_key = 0x5af0;
inline constexpr uint32_t Reset_key_complement = 0xa50f;

inline constexpr Board board = {
    .name = "s32g",
    .title = "S32G",
    .ram_base = 0x80200000,
    .default_mod_addr = 0x81300000,
    .console = Console_kind::Linflex,
    .uart_base = Uart_base,
    .devices = {0x40000000, 0x40200000},  // the UART and the reset
    .kernel_uart = {.value_8 = 0x016e1080, .baud = 115200 /* 8N1 */, .irq = 0x72, .reg_shift = 0,
                    .type = 2 /* LINFlexD */},
    .reset_reg = Reset_key_reg,
    .reset_value = Reset_key_complement,
};
}  // namespace s32g
