#pragma once
// The NXP S32G board's facts, used by the board code, the loader's core,
// the host simulator and the image tool.
#include "types.h"

namespace s32g {
inline constexpr char Platform_name[] = "s32g";   // kernel info page, "uqi:PT"
inline constexpr uint64_t Ram_base = 0x80200000;  // "-modaddr" counts from here
inline constexpr uint64_t Default_mod_addr = 0x81300000;  // modules packed behind it
inline constexpr uint64_t Uart_base = 0x401c8000;  // LINFlexD console, register shift 0
inline constexpr uint32_t Uart_baud = 115200;       // console line rate, 8N1
inline constexpr unsigned Uart_bits_per_byte = 10;  // start bit, 8 data bits, stop bit
// The reset: a byte to the mode register, then the reset controller's
// two words and its key register, written a value and its complement.
inline constexpr uint64_t Reset_mode_reg = 0x40078018;
inline constexpr uint64_t Reset_key_reg = 0x40088000;
inline constexpr uint64_t Reset_ctrl_regs_end = 0x4008800c;
inline constexpr uint32_t Reset_key = 0x5af0;
inline constexpr uint32_t Reset_key_complement = 0xa50f;
}  // namespace s32g
