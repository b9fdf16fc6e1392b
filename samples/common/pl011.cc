// The PL011 UART of the QEMU virt board.
#include "uart_out.h"

#include <stdint.h>

namespace {

constexpr uintptr_t uart_base = 0x09000000;
constexpr uintptr_t data_register = 0x00;
constexpr uintptr_t flag_register = 0x18;
constexpr uint32_t flag_tx_full = 1u << 5;

volatile uint32_t& reg(uintptr_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(uart_base + offset);
}

void put(char c) {
  // Spins with no timeout until the full flag clears, so a byte is stored only when the transmit
  // FIFO has room for it.
  while (reg(flag_register) & flag_tx_full) {
  }
  reg(data_register) = static_cast<unsigned char>(c);
}

}  // namespace

void uart_write(const char* text) {
  for (; *text; ++text) {
    // The carriage return goes first: "a\n" leaves as 'a', '\r', '\n'.
    if (*text == '\n') put('\r');
    put(*text);
  }
}
