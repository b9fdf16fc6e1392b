#include "board/rpi3/platform_rpi3.h"

#include "console.h"
#include "uart_mini.h"

void Platform_rpi3::init() {
  fill_kernel_uart_config(rpi3::Uart_base);
  static Mmio_regs uart_regs(rpi3::Uart_base, 0);
  static Uart_mini uart;
  uart.start_device(&uart_regs);
  set_console_device(&uart);
}

void Platform_rpi3::post_memory_setup() {
  Platform_dt_board::post_memory_setup();
  reserve_register_page(rpi3::Uart_base, ".uart");
  reserve_register_page(rpi3::Pm_rstc, ".watchdog");
}

// The rest of PM_RSTC's configuration stays; the watchdog runs out after a
// few ticks and resets the whole SoC.
void Platform_rpi3::reboot() {
  hw::mmio_write32(rpi3::Pm_wdog, rpi3::Pm_password | rpi3::Pm_wdog_reset_ticks);
  uint32_t rstc = hw::mmio_read32(rpi3::Pm_rstc);
  hw::mmio_write32(rpi3::Pm_rstc, rpi3::Pm_password | (rstc & ~(rpi3::Pm_password_mask | rpi3::Pm_rstc_wrcfg_mask)) |
                                      rpi3::Pm_rstc_wrcfg_full_reset);
}
