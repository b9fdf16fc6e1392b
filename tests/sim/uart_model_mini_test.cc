// The simulated mini UART under the loader's driver, as a boot drives it:
// output is every data store, keys come one per line status poll that
// finds none waiting, and a wait with no key left ends the run.
#include <gtest/gtest.h>

#include <string>

#include "board/rpi3/rpi3_board.h"
#include "isolate.h"
#include "uart_mini.h"
#include "uart_model.h"

namespace {

using host::End;

struct Model_run {
  host::Isolate_result r;
  std::string sent;
};

// Runs body with the driver on the model at the Pi's address.
template <typename Body>
Model_run with_model(const std::string& keys, bool endless, Body body) {
  auto model = host::make_uart_model(Console_kind::Mini_uart, rpi3::Uart_base, 0, keys, endless);
  host::Isolate_options o;
  o.capture_console = false;
  o.mmio_begin = rpi3::board.devices.begin;
  o.mmio_end = rpi3::board.devices.end;
  o.mmio_read = [model](uint64_t addr, unsigned) { return model->read(addr); };
  o.mmio_write = [model](uint64_t addr, unsigned, uint64_t value) { model->write(addr, value); };
  Model_run run{host::run_isolated(
              [&] {
                static Mmio_regs regs(rpi3::Uart_base, 0);
                static Uart_mini uart;
                uart.start_device(&regs);
                body(uart);
              },
              o),
          ""};
  for (const host::Mmio_access& a : run.r.mmio) {
    EXPECT_TRUE(model->owns(a.addr)) << std::hex << a.addr;
    if (model->sends(a))
      run.sent += char(a.value);
  }
  return run;
}

// Text goes out at once: one room poll and one data store per byte, and no
// poll for room takes a key.
TEST(UartModelMini, WritesAreSentWithoutTakingKeys) {
  Model_run run = with_model("", false, [](Uart& u) {
    u.write("Kick\r\n", 6, true);
    host::child_report(u.char_avail() ? "avail" : "none");
  });
  ASSERT_EQ(run.r.end, End::Key_wait);  // char_avail asked, no key left
  EXPECT_EQ(run.sent, "Kick\r\n");
  EXPECT_EQ(run.r.mmio.size(), 12u);  // the poll that ended the run is not among them
}

// Keys in order, each taken by the data read; a second poll before the read
// sees the same key.
TEST(UartModelMini, KeysOneByOne) {
  Model_run run = with_model("ab", false, [](Uart& u) {
    std::string got;
    got += u.char_avail() ? 'y' : 'n';
    got += char(u.get_char(true));
    got += char(u.get_char(false));
    host::child_report(got);
    u.get_char(true);  // none left: the run ends here
    host::child_report("not reached");
  });
  EXPECT_EQ(run.r.end, End::Key_wait);
  EXPECT_EQ(run.r.report, "yab");
}

// Endless keys: '\r' once the given keys are used up.
TEST(UartModelMini, EndlessKeysGiveReturn) {
  Model_run run = with_model("x", true, [](Uart& u) {
    std::string got;
    for (int i = 0; i < 3; ++i)
      got += char(u.get_char(true));
    host::child_report(got);
  });
  ASSERT_EQ(run.r.end, End::Returned);
  EXPECT_EQ(run.r.report, "x\r\r");
}

// Registers the firmware set read back as it left them; stores to them
// keep, and only the data register sends.
TEST(UartModelMini, FirmwareSetUpReadsBack) {
  auto model = host::make_uart_model(Console_kind::Mini_uart, rpi3::Uart_base, 0, "", true);
  EXPECT_EQ(model->read(rpi3::Uart_base + MINI_UART_LCR), 3u);
  EXPECT_EQ(model->read(rpi3::Uart_base + MINI_UART_CNTL), 3u);
  EXPECT_EQ(model->read(rpi3::Uart_base + MINI_UART_BAUD), 270u);
  EXPECT_EQ(model->read(rpi3::Uart_base + MINI_UART_STAT), 0x30eu);
  model->write(rpi3::Uart_base + MINI_UART_CNTL, 0);
  EXPECT_EQ(model->read(rpi3::Uart_base + MINI_UART_CNTL), 0u);
  EXPECT_TRUE(model->owns(rpi3::Uart_base + 0x3c));
  EXPECT_FALSE(model->owns(rpi3::Uart_base + 0x40));
  EXPECT_FALSE(model->owns(rpi3::Uart_base - 4));
  EXPECT_FALSE(model->sends({true, 4, rpi3::Uart_base + MINI_UART_LCR, 'x'}));
  EXPECT_FALSE(model->sends({false, 4, rpi3::Uart_base, 'x'}));
  EXPECT_TRUE(model->sends({true, 4, rpi3::Uart_base, 'x'}));
}

}  // namespace
