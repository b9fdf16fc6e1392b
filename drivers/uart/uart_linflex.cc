/*
 * Drives the controller by polling through the Mmio_regs object that start_device stores, so
 * start_device has to come before any other call. Set-up changes are made in initialisation mode,
 * entered by setting INIT and left by clearing it.
 */
#include "uart_linflex.h"

void Uart_linflex::wait_init_mode() {
  while ((regs->read32(LINFLEX_LINSR) & LINFLEX_LINSR_STATE_MASK) != LINFLEX_LINSR_STATE_INIT)
    ;
}

bool Uart_linflex::start_device(Mmio_regs* r) {
  regs = r;
  regs->write32(LINFLEX_LINCR1, LINFLEX_LINCR1_START_VALUE);
  wait_init_mode();
  // UART mode is set alone first, because the controller accepts the other bits of this register
  // only once it is on.
  regs->write32(LINFLEX_UARTCR, LINFLEX_UARTCR_UART_MODE);
  regs->write32(LINFLEX_UARTCR, LINFLEX_UARTCR_START_VALUE);
  regs->write32(LINFLEX_UARTSR, LINFLEX_UARTSR_DRF | LINFLEX_UARTSR_RMB);
  regs->write32(LINFLEX_LINCR1, regs->read32(LINFLEX_LINCR1) & ~LINFLEX_LINCR1_INIT);
  return true;
}

int Uart_linflex::write(const char* text, unsigned long length, bool) {
  for (unsigned long i = 0; i < length; ++i) {
    regs->write8(LINFLEX_BDRL, uint8_t(text[i]));
    for (unsigned long n = 0; n < Dtf_poll_limit; ++n)
      if (regs->read32(LINFLEX_UARTSR) & LINFLEX_UARTSR_DTF)
        break;
    // Cleared by writing a one, so that the next byte's wait doesn't end on this byte's
    // completion.
    regs->write32(LINFLEX_UARTSR, LINFLEX_UARTSR_DTF);
  }
  return int(length);
}

bool Uart_linflex::char_avail() { return regs->read32(LINFLEX_UARTSR) & LINFLEX_UARTSR_RMB; }

int Uart_linflex::get_char(bool blocking) {
  while (!char_avail())
    if (!blocking)
      return -1;
  uint32_t status = regs->read32(LINFLEX_UARTSR);
  uint8_t c = regs->read8(LINFLEX_BDRM);
  // Writing back the flags just read, plus both receive flags, clears them; char_avail then
  // reports false until another byte arrives.
  regs->write32(LINFLEX_UARTSR, status | LINFLEX_UARTSR_DRF | LINFLEX_UARTSR_RMB);
  return c;
}

bool Uart_linflex::enable_rx_irq(bool enable) {
  regs->write32(LINFLEX_LINCR1, regs->read32(LINFLEX_LINCR1) | LINFLEX_LINCR1_INIT);
  wait_init_mode();
  uint32_t ier = regs->read32(LINFLEX_LINIER);
  regs->write32(LINFLEX_LINIER, enable ? ier | LINFLEX_LINIER_DRIE : ier & ~uint32_t(LINFLEX_LINIER_DRIE));
  regs->write32(LINFLEX_LINCR1, regs->read32(LINFLEX_LINCR1) & ~LINFLEX_LINCR1_INIT);
  return true;
}
