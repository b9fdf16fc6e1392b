#pragma once
// Polled driver for the BCM283x auxiliary ("mini") UART. The firmware has
// set it up (it printed on it): the divisor, which follows the core clock,
// the data size and the enables stay as they are.
#include "mini_uart_regs.h"
#include "uart.h"

class Uart_mini : public Uart {
public:
  // Status reads spent waiting for room in the transmit FIFO before the
  // byte is written anyway.
  static constexpr unsigned long Tx_space_poll_limit = 3000001;
  bool start_device(Mmio_regs* regs) override;
  ~Uart_mini() override {}
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char* text, unsigned long length, bool blocking) override;
};
