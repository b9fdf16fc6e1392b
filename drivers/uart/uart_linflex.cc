#include "uart_linflex.h"

void Uart_linflex::wait_init_mode() {
  while ((regs->read32(Linsr) & Linsr_state_mask) != Linsr_state_init)
    ;
}

bool Uart_linflex::start_device(Mmio_regs* r) {
  regs = r;
  regs->write32(Lincr1, Lincr1_start_value);
  wait_init_mode();
  regs->write32(Uartcr, Uartcr_uart_mode);
  regs->write32(Uartcr, Uartcr_start_value);
  regs->write32(Uartsr, Uartsr_drf | Uartsr_rmb);
  regs->write32(Lincr1, regs->read32(Lincr1) & ~Lincr1_init);
  return true;
}

int Uart_linflex::write(const char* text, unsigned long length, bool) {
  for (unsigned long i = 0; i < length; ++i) {
    regs->write8(Bdrl, uint8_t(text[i]));
    for (unsigned long n = 0; n < Dtf_poll_limit; ++n)
      if (regs->read32(Uartsr) & Uartsr_dtf)
        break;
    regs->write32(Uartsr, Uartsr_dtf);
  }
  return int(length);
}

bool Uart_linflex::char_avail() { return regs->read32(Uartsr) & Uartsr_rmb; }

int Uart_linflex::get_char(bool blocking) {
  while (!char_avail())
    if (!blocking)
      return -1;
  uint32_t status = regs->read32(Uartsr);
  uint8_t c = regs->read8(Bdrm);
  regs->write32(Uartsr, status | Uartsr_drf | Uartsr_rmb);
  return c;
}

bool Uart_linflex::enable_rx_irq(bool enable) {
  regs->write32(Lincr1, regs->read32(Lincr1) | Lincr1_init);
  wait_init_mode();
  uint32_t ier = regs->read32(Linier);
  regs->write32(Linier, enable ? ier | Linier_drie : ier & ~uint32_t(Linier_drie));
  regs->write32(Lincr1, regs->read32(Lincr1) & ~Lincr1_init);
  return true;
}
