#pragma once
// The Raspberry Pi 3 Model B as a board: its facts, used by the board code,
// the host simulator, the image tool and the QEMU runner.
#include "board/board.h"
#include "board/rpi3/pm_watchdog_regs.h"
#include "board/s32g/s32g_board.h"

namespace rpi3 {
// The SoC's peripherals as the processors see them (the device tree gives
// their bus addresses, 0x7e000000 up).
inline constexpr uint64_t Peripherals_begin = 0x3f000000;
inline constexpr uint64_t Peripherals_end = 0x40000000;
// The mini UART: the console of the firmware and of the pin header.
inline constexpr uint64_t Uart_base = 0x3f215040;

// The watchdog's reset (pm_watchdog_regs.h).
inline constexpr uint64_t Pm_rstc = PM_RSTC;
inline constexpr uint64_t Pm_wdog = PM_WDOG;
inline constexpr uint32_t Pm_password = PM_PASSWORD;
inline constexpr uint32_t Pm_password_mask = PM_PASSWORD_MASK;
inline constexpr uint32_t Pm_rstc_wrcfg_mask = PM_RSTC_WRCFG_MASK;
inline constexpr uint32_t Pm_rstc_wrcfg_full_reset = PM_RSTC_WRCFG_FULL_RESET;
inline constexpr uint32_t Pm_wdog_reset_ticks = PM_WDOG_RESET_TICKS;
// PM_RSTC after the reset's store, with no other configuration bits set.
inline constexpr uint32_t Reset_value = Pm_password | Pm_rstc_wrcfg_full_reset;

// Whether a 32-bit store resets the board: PM_RSTC with the password and
// the full reset configured, whatever its other bits.
constexpr bool is_reset_store(uint64_t addr, uint64_t value) {
  return addr == Pm_rstc && (value & Pm_password_mask) == Pm_password &&
         (value & Pm_rstc_wrcfg_mask) == Pm_rstc_wrcfg_full_reset;
}

// The root "compatible" of the machines the board runs on, as the
// firmware's device tree names them.
inline constexpr char Machines[] = "raspberrypi,3-model-b\0";

inline constexpr Board board = {
    .name = UQ_KIP_PLATFORM_RPI3,
    // RAM starts at 0; page 0 holds the firmware's spin code for the
    // secondary cores, and how far RAM goes depends on the GPU's share.
    .ram_base = 0,
    .default_mod_addr = 0x01300000,
    .console = Console_kind::Mini_uart,
    .uart_base = Uart_base,
    .devices = {Peripherals_begin, Peripherals_end},
    // The mini UART's clock is the 250 MHz core clock; its interrupt is the
    // auxiliary peripherals' (shared with the two SPI masters), number 29
    // of the GPU's interrupts; 32-bit registers 4 bytes apart.
    .kernel_uart = {.clock_hz = 250000000, .baud = 115200, .irq = 29, .reg_shift = 0,
                    .type = UQ_UART_TYPE_MINI},
    .reset_reg = Pm_rstc,
    .reset_value = Reset_value,
    .machines = Machines,
#ifdef KICKSTAGE_HOST
    // Cortex-A53 r0p4 cores, like the S32G2's, with EL2 and EL3. RAM: 512
    // MiB, what every usual split of RAM with the GPU leaves (QEMU gives
    // 960 MiB, a real Pi less); the image where a firmware puts it. QEMU's
    // raspi3b starts U-Boot (-kernel) at EL2.
    .host = {.title = "Raspberry Pi 3",
             .id_regs = &s32g::Id_regs,
             .sim = {0, 0x20000000, 0x1c000000},
             .qemu_machine = "raspi3b"},
#endif
};
}  // namespace rpi3
