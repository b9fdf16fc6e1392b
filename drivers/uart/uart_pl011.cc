#include "uart_pl011.h"

bool Uart_pl011::start_device(Mmio_regs* r) {
  regs = r;
  return true;
}

// Each byte waits for room behind it, so the next write finds the FIFO
// with space (a byte written to a full FIFO is lost).
int Uart_pl011::write(const char* text, unsigned long length, bool) {
  for (unsigned long i = 0; i < length; ++i) {
    regs->write32(pl011::Dr, uint8_t(text[i]));
    for (unsigned long n = 0; n < Txff_poll_limit && (regs->read32(pl011::Fr) & pl011::Fr_txff); ++n)
      ;
  }
  return int(length);
}

bool Uart_pl011::char_avail() { return !(regs->read32(pl011::Fr) & pl011::Fr_rxfe); }

int Uart_pl011::get_char(bool blocking) {
  while (!char_avail())
    if (!blocking)
      return -1;
  return int(regs->read32(pl011::Dr) & 0xff);
}
