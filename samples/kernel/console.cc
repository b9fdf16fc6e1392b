#include "console.h"

#include <stdint.h>

#include "kickstage/boot_protocol.h"
#include "kip_page.h"
#include "mini_uart_regs.h"

namespace {

constexpr uintptr_t qemu_pl011 = 0x09000000;

// PL011: wait for room in the transmit FIFO, then the data register.
constexpr uintptr_t pl011_data = 0x00;
constexpr uintptr_t pl011_flags = 0x18;
constexpr uint32_t pl011_tx_full = 1u << 5;

// LINFlexD in UART mode, as the loader leaves it: the byte to BDRL, wait
// for DTF in UARTSR, clear DTF by writing it.
constexpr uintptr_t linflex_bdrl = 0x38;
constexpr uintptr_t linflex_uartsr = 0x14;
constexpr uint32_t linflex_dtf = 1u << 1;
constexpr unsigned long linflex_poll_limit = 3000001;

struct Console {
  unsigned type;
  uintptr_t base;
  unsigned shift;

  volatile uint32_t& reg32(uintptr_t offset) const {
    return *reinterpret_cast<volatile uint32_t*>(base + (offset << shift));
  }

  void put(char c) const {
    if (type == UQ_UART_TYPE_LINFLEX) {
      *reinterpret_cast<volatile uint8_t*>(base + (linflex_bdrl << shift)) = static_cast<unsigned char>(c);
      for (unsigned long n = 0; n < linflex_poll_limit && !(reg32(linflex_uartsr) & linflex_dtf); ++n) {
      }
      reg32(linflex_uartsr) = linflex_dtf;
      return;
    }
    if (type == UQ_UART_TYPE_MINI) {  // wait for room in the transmit FIFO, then the data register
      while (!(reg32(MINI_UART_STAT) & MINI_UART_STAT_TX_SPACE)) {
      }
      reg32(MINI_UART_IO) = static_cast<unsigned char>(c);
      return;
    }
    while (reg32(pl011_flags) & pl011_tx_full) {
    }
    reg32(pl011_data) = static_cast<unsigned char>(c);
  }
};

// Read from the record each time: the kernel keeps no state of its own for
// it (the loader wrote it behind the compiler's back).
Console console() {
  const uint8_t* options = reinterpret_cast<const uint8_t*>(&sample_options_records.record[0]);
  asm volatile("" : "+r"(options) : : "memory");
  const auto* u = reinterpret_cast<const uq_boot_uart*>(options + offsetof(uq_boot_kernel_options, uart));
  unsigned type = u->type;
  if (type != UQ_UART_TYPE_LINFLEX && type != UQ_UART_TYPE_PL011 && type != UQ_UART_TYPE_MINI)
    return {UQ_UART_TYPE_PL011, qemu_pl011, 0};
  return {type, uintptr_t(uq_boot_uart_base(u)), u->reg_shift};
}

}  // namespace

void console_write(const char* text) {
  const Console c = console();
  for (; *text; ++text) {
    if (*text == '\n') c.put('\r');
    c.put(*text);
  }
}
