#pragma once
// Polled driver for the LINFlexD controller in UART mode. The line speed is
// left as the firmware programmed it.
#include "linflex_regs.h"
#include "uart.h"

class Uart_linflex : public Uart {
public:
  // Status reads spent waiting for one byte's transmission before giving up.
  static constexpr unsigned long Dtf_poll_limit = 3000001;

  bool start_device(Mmio_regs* regs) override;
  ~Uart_linflex() override {}
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char* text, unsigned long length, bool blocking) override;
  bool enable_rx_irq(bool enable) override;

private:
  void wait_init_mode();
};
