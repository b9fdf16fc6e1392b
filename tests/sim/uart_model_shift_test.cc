// The simulated UARTs under the loader's drivers with registers spaced
// wider than their offsets (a register shift): every access lands on one of
// the model's registers, the text goes out and a key comes in.
#include <gtest/gtest.h>

#include <string>

#include "isolate.h"
#include "uart_linflex.h"
#include "uart_model.h"
#include "uart_pl011.h"

namespace {

constexpr uint64_t Base = 0x10000000;

template <typename Driver>
void sends_and_takes_a_key(Console_kind kind, unsigned shift) {
  auto model = host::make_uart_model(kind, Base, shift, "k", false);
  host::Isolate_options o;
  o.capture_console = false;
  o.mmio_begin = Base;
  o.mmio_end = Base + 0x100000;
  o.mmio_read = [model](uint64_t addr, unsigned) { return model->read(addr); };
  o.mmio_write = [model](uint64_t addr, unsigned, uint64_t value) { model->write(addr, value); };
  host::Isolate_result r = host::run_isolated(
      [shift] {
        static Mmio_regs regs(Base, uint8_t(shift));
        static Driver uart;
        uart.start_device(&regs);
        uart.write("hi", 2, true);
        host::child_report(std::string(1, char(uart.get_char(true))));
      },
      o);
  EXPECT_EQ(r.end, host::End::Returned);
  EXPECT_EQ(r.report, "k");
  std::string sent;
  for (const host::Mmio_access& a : r.mmio) {
    EXPECT_TRUE(model->owns(a.addr)) << std::hex << a.addr;
    EXPECT_EQ(a.addr % (uint64_t(1) << shift), 0u) << std::hex << a.addr;
    if (model->sends(a))
      sent += char(a.value);
  }
  EXPECT_EQ(sent, "hi");
}

TEST(Uart_model_shift, Pl011) {
  for (unsigned shift : {0u, 2u}) {
    SCOPED_TRACE(shift);
    sends_and_takes_a_key<Uart_pl011>(Console_kind::Pl011, shift);
  }
}

TEST(Uart_model_shift, Linflex) {
  for (unsigned shift : {0u, 2u}) {
    SCOPED_TRACE(shift);
    sends_and_takes_a_key<Uart_linflex>(Console_kind::Linflex, shift);
  }
}

}  // namespace
