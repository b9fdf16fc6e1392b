// The mini UART driver against a scripted register block: every access, in
// order, with its register offset and value.
#include <gtest/gtest.h>

#include <vector>

#include "isolate.h"
#include "mmio_access_print.h"
#include "scripted_regs.h"
#include "uart_mini.h"

namespace {

using scripted::Access;
using scripted::Op;
using Fake_regs = scripted::Regs;

constexpr uint32_t Space = MINI_UART_STAT_TX_SPACE;

// start_device takes the registers and programs nothing: the firmware's
// divisor and enables stay.
TEST(UartMini, StartDeviceTouchesNothing) {
  Fake_regs regs;
  Uart_mini uart;
  EXPECT_TRUE(uart.start_device(&regs));
  EXPECT_EQ(uart.regs, &regs);
  EXPECT_TRUE(regs.trace.empty());
}

struct Write_case {
  const char* what;
  const char* text;
  unsigned long length;
  std::vector<uint32_t> stat;  // scripted status reads, then steady
  uint32_t stat_steady;
  std::vector<Access> want;
};

// write: per byte the room poll on the extra status register (bounded),
// then one store of the byte to the data register.
TEST(UartMini, WriteSequences) {
  const Write_case cases[] = {
    {.what = "length 0 touches nothing", .text = "abc", .length = 0, .stat = {}, .stat_steady = Space,
     .want = {}},
    {.what = "three bytes, room at once",
     .text = "ab\n",
     .length = 3,
     .stat = {},
     .stat_steady = 0x30e,  // what an idle UART answers
     .want = {{Op::R32, MINI_UART_STAT, 0x30e}, {Op::W32, MINI_UART_IO, 'a'},
              {Op::R32, MINI_UART_STAT, 0x30e}, {Op::W32, MINI_UART_IO, 'b'},
              {Op::R32, MINI_UART_STAT, 0x30e}, {Op::W32, MINI_UART_IO, '\n'}}},
    {.what = "room after two full reads; the other status bits do not count",
     .text = "x",
     .length = 1,
     .stat = {0x0d, 0x08000301, Space},
     .stat_steady = 0,
     .want = {{Op::R32, MINI_UART_STAT, 0x0d},
              {Op::R32, MINI_UART_STAT, 0x08000301},
              {Op::R32, MINI_UART_STAT, Space},
              {Op::W32, MINI_UART_IO, 'x'}}},
    {.what = "never room: the bound per byte, then the byte anyway",
     .text = "\xff" "z",
     .length = 2,
     .stat = {},
     .stat_steady = 0,
     .want = {{Op::R32, MINI_UART_STAT, 0, 3000001},
              {Op::W32, MINI_UART_IO, 0xff},
              {Op::R32, MINI_UART_STAT, 0, 3000001},
              {Op::W32, MINI_UART_IO, 'z'}}},
  };
  for (const Write_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake_regs regs;
    Uart_mini uart;
    uart.regs = &regs;
    regs.script[MINI_UART_STAT].assign(c.stat.begin(), c.stat.end());
    regs.steady[MINI_UART_STAT] = c.stat_steady;
    EXPECT_EQ(uart.write(c.text, c.length, true), int(c.length));
    EXPECT_EQ(regs.trace, c.want);
  }
}

// get_char: without a received byte one line status read and -1
// (non-blocking); with one, the data register's low byte.
TEST(UartMini, GetCharSequences) {
  {
    Fake_regs regs;
    Uart_mini uart;
    uart.regs = &regs;
    regs.steady[MINI_UART_LSR] = 0x60;
    EXPECT_EQ(uart.get_char(false), -1);
    EXPECT_EQ(regs.trace, (std::vector<Access>{{Op::R32, MINI_UART_LSR, 0x60}}));
  }
  {
    Fake_regs regs;
    Uart_mini uart;
    uart.regs = &regs;
    regs.steady[MINI_UART_LSR] = 0x61;
    regs.steady[MINI_UART_IO] = 0x1e9;  // only the low byte is data
    EXPECT_EQ(uart.get_char(false), 0xe9);
    std::vector<Access> want = {{Op::R32, MINI_UART_LSR, 0x61}, {Op::R32, MINI_UART_IO, 0x1e9}};
    EXPECT_EQ(regs.trace, want);
  }
  {
    // Blocking: asks again until a byte is there.
    Fake_regs regs;
    Uart_mini uart;
    uart.regs = &regs;
    regs.script[MINI_UART_LSR] = {0x60, 0x60, 0x61};
    regs.steady[MINI_UART_IO] = 'k';
    EXPECT_EQ(uart.get_char(true), 'k');
    std::vector<Access> want = {{Op::R32, MINI_UART_LSR, 0x60, 2},
                                {Op::R32, MINI_UART_LSR, 0x61},
                                {Op::R32, MINI_UART_IO, 'k'}};
    EXPECT_EQ(regs.trace, want);
  }
}

// char_avail is the data-ready bit alone: an overrun or a full receive FIFO
// in the extra status register do not count.
TEST(UartMini, CharAvailIsDataReady) {
  Fake_regs regs;
  Uart_mini uart;
  uart.regs = &regs;
  regs.script[MINI_UART_LSR] = {0xfe, 0x01};
  EXPECT_FALSE(uart.char_avail());
  EXPECT_TRUE(uart.char_avail());
  std::vector<Access> want = {{Op::R32, MINI_UART_LSR, 0xfe}, {Op::R32, MINI_UART_LSR, 0x01}};
  EXPECT_EQ(regs.trace, want);
}

// The operations that change nothing; the receive interrupt stays off.
TEST(UartMini, InertOperations) {
  Fake_regs regs;
  Uart_mini uart;
  uart.regs = &regs;
  EXPECT_TRUE(uart.change_mode(3, 9600));
  EXPECT_FALSE(uart.enable_rx_irq(true));
  uart.shutdown();
  uart.reserved();
  EXPECT_TRUE(regs.trace.empty());
}

// Through the hardware layer at the Pi's address: 32-bit accesses, the data
// register at the base itself.
TEST(UartMini, ThroughHardwareLayer) {
  constexpr uint64_t base = 0x3f215040;
  host::Isolate_options o;
  o.capture_console = false;
  o.mmio_begin = 0x3f000000;
  o.mmio_end = 0x40000000;
  o.mmio_read = [](uint64_t addr, unsigned) -> uint64_t {
    if (addr == base + MINI_UART_STAT) return MINI_UART_STAT_TX_SPACE;
    if (addr == base + MINI_UART_LSR) return MINI_UART_LSR_DATA_READY;
    if (addr == base + MINI_UART_IO) return 'r';
    return 0;
  };
  auto r = host::run_isolated(
      [] {
        static Mmio_regs regs(base, 0);
        static Uart_mini uart;
        uart.start_device(&regs);
        uart.write("Q", 1, true);
        host::child_report(std::to_string(uart.get_char(false)));
      },
      o);
  ASSERT_EQ(r.end, host::End::Returned);
  EXPECT_EQ(r.report, "114");
  std::vector<host::Mmio_access> want = {
    {false, 4, base + 0x24, MINI_UART_STAT_TX_SPACE},
    {true, 4, base, 'Q'},
    {false, 4, base + 0x14, MINI_UART_LSR_DATA_READY},
    {false, 4, base, 'r'},
  };
  EXPECT_EQ(r.mmio, want);
}

}  // namespace
