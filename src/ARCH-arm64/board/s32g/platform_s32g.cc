/*
 * Brings up the board's LINFlex console, keeps the reset and UART register pages out of RAM, and
 * resets the board by register stores.
 */
#include "board/s32g/platform_s32g.h"

#include "console.h"
#include "hw.h"
#include "kernel_options.h"
#include "uart_linflex.h"

void Platform_s32g::init() {
  // The kernel's record gets the same base as the loader's own driver below, so both address one
  // UART.
  fill_kernel_uart_config(s32g::Uart_base);
  kernel_option_flags |= UQ_KOPT_PLATFORM_20 | UQ_KOPT_PLATFORM_21 | UQ_KOPT_PLATFORM_22;
  // Static, because the registered console device has to outlive this call.
  static Mmio_regs uart_regs(s32g::Uart_base, 0);
  static Uart_linflex uart;
  uart.start_device(&uart_regs);
  set_console_device(&uart);
}

void Platform_s32g::post_memory_setup() {
  Platform_dt_board::post_memory_setup();
  reserve_register_page(s32g::Reset_mode_reg, ".reset");
  reserve_register_page(s32g::Reset_key_reg, ".reset");
  reserve_register_page(s32g::Uart_base, ".uart");
}

// The key pair is a value and its 16-bit complement.
void Platform_s32g::reboot() {
  using namespace s32g;
  hw::mmio_write8(Reset_mode_reg, 0x0f);
  hw::mmio_write32(Reset_key_reg + 4, 2);
  hw::mmio_write32(Reset_key_reg + 8, 1);
  hw::mmio_write32(Reset_key_reg, Reset_key);
  hw::mmio_write32(Reset_key_reg, Reset_key_complement);
}
