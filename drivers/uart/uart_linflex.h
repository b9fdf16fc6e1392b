#pragma once
// Polled driver for the LINFlexD controller in UART mode. The line speed is
// left as the firmware programmed it.
#include "uart.h"

class Uart_linflex : public Uart {
public:
  // Register offsets before the register shift.
  enum Reg : unsigned {
    Lincr1 = 0x00,
    Linier = 0x04,
    Linsr = 0x08,
    Uartcr = 0x10,
    Uartsr = 0x14,
    Bdrl = 0x38,
    Bdrm = 0x3c,
  };

  enum : uint32_t {
    Lincr1_init = 1u << 0,
    Lincr1_start_value = 0x91,
    Linier_drie = 1u << 2,
    Linsr_state_mask = 0xfu << 12,
    Linsr_state_init = 1u << 12,
    Uartcr_uart_mode = 1u << 0,
    Uartcr_start_value = 0x7b,  // UART mode, 8-bit words, transmitter and receiver on
    Uartsr_dtf = 1u << 1,
    Uartsr_drf = 1u << 2,
    Uartsr_rmb = 1u << 9,
  };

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
