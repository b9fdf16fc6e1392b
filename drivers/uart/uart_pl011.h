#pragma once
// Polled driver for a PL011 UART. The firmware has set it up (it printed
// on it): the line speed, the FIFOs and the control register stay as they
// are.
#include "pl011_regs.h"
#include "uart.h"

class Uart_pl011 : public Uart {
public:
  // Flag reads spent waiting for room in the transmit FIFO before a byte
  // is dropped.
  static constexpr unsigned long Txff_poll_limit = 3000001;
  bool start_device(Mmio_regs* regs) override;
  ~Uart_pl011() override {}
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char* text, unsigned long length, bool blocking) override;
};
