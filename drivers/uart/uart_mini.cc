#include "uart_mini.h"

bool Uart_mini::start_device(Mmio_regs* r) {
  regs = r;
  return true;
}

// Each byte waits for room in the 8-byte transmit FIFO first (a byte
// written to a full FIFO is lost); the extra status register answers that
// without touching the receive side.
int Uart_mini::write(const char* text, unsigned long length, bool) {
  for (unsigned long i = 0; i < length; ++i) {
    for (unsigned long n = 0; n < Tx_space_poll_limit && !(regs->read32(MINI_UART_STAT) & MINI_UART_STAT_TX_SPACE);
         ++n)
      ;
    regs->write32(MINI_UART_IO, uint8_t(text[i]));
  }
  return int(length);
}

bool Uart_mini::char_avail() { return regs->read32(MINI_UART_LSR) & MINI_UART_LSR_DATA_READY; }

int Uart_mini::get_char(bool blocking) {
  while (!char_avail())
    if (!blocking)
      return -1;
  return int(regs->read32(MINI_UART_IO) & 0xff);
}
