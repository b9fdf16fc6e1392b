#include "console.h"

#include "kickstage/boot_protocol.h"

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

unsigned type = UQ_UART_TYPE_PL011;
uintptr_t base = qemu_pl011;
unsigned shift = 0;
const uint8_t* record;

volatile uint32_t& reg32(uintptr_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(base + (offset << shift));
}

void put(char c) {
  if (type == UQ_UART_TYPE_LINFLEX) {
    *reinterpret_cast<volatile uint8_t*>(base + (linflex_bdrl << shift)) = static_cast<unsigned char>(c);
    for (unsigned long n = 0; n < linflex_poll_limit && !(reg32(linflex_uartsr) & linflex_dtf); ++n) {
    }
    reg32(linflex_uartsr) = linflex_dtf;
    return;
  }
  while (reg32(pl011_flags) & pl011_tx_full) {
  }
  reg32(pl011_data) = static_cast<unsigned char>(c);
}

uint64_t le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

}  // namespace

void console_use(const uint8_t* uart_record) {
  record = uart_record;
  const auto* u = reinterpret_cast<const uq_boot_uart*>(uart_record);
  unsigned t = u->value_19;
  if (t != UQ_UART_TYPE_LINFLEX && t != UQ_UART_TYPE_PL011)
    return;
  type = t;
  base = uintptr_t(le(u->base, 8));
  shift = u->reg_shift;
}

const uint8_t* console_record() { return record; }

void console_write(const char* text) {
  for (; *text; ++text) {
    if (*text == '\n') put('\r');
    put(*text);
  }
}
