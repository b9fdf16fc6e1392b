// The mini UART of the Raspberry Pi 3, at the address the firmware and the
// loader use.
#include <stdint.h>

#include "mini_uart_regs.h"
#include "uart_out.h"

namespace {

constexpr uintptr_t uart_base = 0x3f215040;

volatile uint32_t& reg(uintptr_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(uart_base + offset);
}

void put(char c) {
  while (!(reg(MINI_UART_STAT) & MINI_UART_STAT_TX_SPACE)) {
  }
  reg(MINI_UART_IO) = static_cast<unsigned char>(c);
}

}  // namespace

void uart_write(const char* text) {
  for (; *text; ++text) {
    if (*text == '\n') put('\r');
    put(*text);
  }
}
