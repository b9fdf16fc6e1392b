// The LINFlexD driver against a scripted register block: every access, in
// order, with its register offset and value.
#include <gtest/gtest.h>

#include <vector>

#include "isolate.h"
#include "uart_linflex.h"
#include "mmio_access_print.h"
#include "scripted_regs.h"

namespace {

using L = Uart_linflex;
using scripted::Access;
using scripted::Op;
using Fake_regs = scripted::Regs;

// start_device: INIT request, wait for init mode, UART set-up, status clear,
// leave init mode by clearing bit 0 of what LINCR1 reads back.
TEST(UartLinflex, StartDeviceSequence) {
  Fake_regs regs;
  regs.script[LINFLEX_LINSR] = {0x0000, 0x2000, 0x1000};
  regs.script[LINFLEX_LINCR1] = {0x91};
  L uart;
  EXPECT_TRUE(uart.start_device(&regs));
  EXPECT_EQ(uart.regs, &regs);
  std::vector<Access> want = {
    {Op::W32, LINFLEX_LINCR1, 0x91},
    {Op::R32, LINFLEX_LINSR, 0x0000},
    {Op::R32, LINFLEX_LINSR, 0x2000},
    {Op::R32, LINFLEX_LINSR, 0x1000},
    {Op::W32, LINFLEX_UARTCR, 0x01},
    {Op::W32, LINFLEX_UARTCR, 0x7b},
    {Op::W32, LINFLEX_UARTSR, 0x204},
    {Op::R32, LINFLEX_LINCR1, 0x91},
    {Op::W32, LINFLEX_LINCR1, 0x90},
  };
  EXPECT_EQ(regs.trace, want);
}

// The state field is bits 12..15 as a whole: bits around it do not count
// either way.
TEST(UartLinflex, InitModeIsTheWholeStateField) {
  Fake_regs regs;
  regs.script[LINFLEX_LINSR] = {0x3000, 0x0fff, 0x11000};
  L uart;
  uart.start_device(&regs);
  ASSERT_GE(regs.trace.size(), 5u);
  EXPECT_EQ(regs.trace[1], (Access{Op::R32, LINFLEX_LINSR, 0x3000}));
  EXPECT_EQ(regs.trace[2], (Access{Op::R32, LINFLEX_LINSR, 0x0fff}));
  EXPECT_EQ(regs.trace[3], (Access{Op::R32, LINFLEX_LINSR, 0x11000}));
  EXPECT_EQ(regs.trace[4], (Access{Op::W32, LINFLEX_UARTCR, 0x01}));
}

struct Write_case {
  const char* what;
  const char* text;
  unsigned long length;
  std::vector<uint32_t> uartsr;  // scripted status reads, then steady 0
  uint32_t uartsr_steady;
  std::vector<Access> want;
};

// write: per byte one BDRL store, the DTF poll (bounded), and a DTF clear.
TEST(UartLinflex, WriteSequences) {
  const Write_case cases[] = {
    {.what = "length 0 touches nothing", .text = "abc", .length = 0, .uartsr = {},
     .uartsr_steady = 2, .want = {}},
    {.what = "three bytes, DTF at once",
     .text = "ab\n",
     .length = 3,
     .uartsr = {},
     .uartsr_steady = 2,
     .want = {{Op::W8, LINFLEX_BDRL, 'a'}, {Op::R32, LINFLEX_UARTSR, 2}, {Op::W32, LINFLEX_UARTSR, 2},
              {Op::W8, LINFLEX_BDRL, 'b'}, {Op::R32, LINFLEX_UARTSR, 2}, {Op::W32, LINFLEX_UARTSR, 2},
              {Op::W8, LINFLEX_BDRL, '\n'}, {Op::R32, LINFLEX_UARTSR, 2}, {Op::W32, LINFLEX_UARTSR, 2}}},
    {.what = "DTF after two busy reads; other status bits do not count",
     .text = "x",
     .length = 1,
     .uartsr = {0x200, 0x004, 0x206},
     .uartsr_steady = 0,
     .want = {{Op::W8, LINFLEX_BDRL, 'x'},
              {Op::R32, LINFLEX_UARTSR, 0x200},
              {Op::R32, LINFLEX_UARTSR, 0x004},
              {Op::R32, LINFLEX_UARTSR, 0x206},
              {Op::W32, LINFLEX_UARTSR, 2}}},
    {.what = "DTF never set: the bound per byte, then the next byte anyway",
     .text = "\xff" "z",
     .length = 2,
     .uartsr = {},
     .uartsr_steady = 0,
     .want = {{Op::W8, LINFLEX_BDRL, 0xff},
              {Op::R32, LINFLEX_UARTSR, 0, 3000001},
              {Op::W32, LINFLEX_UARTSR, 2},
              {Op::W8, LINFLEX_BDRL, 'z'},
              {Op::R32, LINFLEX_UARTSR, 0, 3000001},
              {Op::W32, LINFLEX_UARTSR, 2}}},
  };
  for (const Write_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake_regs regs;
    L uart;
    uart.regs = &regs;
    regs.script[LINFLEX_UARTSR].assign(c.uartsr.begin(), c.uartsr.end());
    regs.steady[LINFLEX_UARTSR] = c.uartsr_steady;
    EXPECT_EQ(uart.write(c.text, c.length, true), int(c.length));
    EXPECT_EQ(regs.trace, c.want);
  }
}

// get_char: without RMB one status read and -1 (non-blocking); with RMB the
// BDRM byte, and the status read before it goes back with DRF and RMB added.
TEST(UartLinflex, GetCharSequences) {
  {
    Fake_regs regs;
    L uart;
    uart.regs = &regs;
    regs.steady[LINFLEX_UARTSR] = 0x006;
    EXPECT_EQ(uart.get_char(false), -1);
    EXPECT_EQ(regs.trace, (std::vector<Access>{{Op::R32, LINFLEX_UARTSR, 0x006}}));
  }
  {
    Fake_regs regs;
    L uart;
    uart.regs = &regs;
    regs.script[LINFLEX_UARTSR] = {0x200, 0x20a};
    regs.steady[LINFLEX_BDRM] = 0xe9;
    EXPECT_EQ(uart.get_char(false), 0xe9);
    std::vector<Access> want = {{Op::R32, LINFLEX_UARTSR, 0x200},
                                {Op::R32, LINFLEX_UARTSR, 0x20a},
                                {Op::R8, LINFLEX_BDRM, 0xe9},
                                {Op::W32, LINFLEX_UARTSR, 0x20e}};
    EXPECT_EQ(regs.trace, want);
  }
  {
    // Blocking: asks again until a byte is there.
    Fake_regs regs;
    L uart;
    uart.regs = &regs;
    regs.script[LINFLEX_UARTSR] = {0, 0, 0x200, 0x200};
    regs.steady[LINFLEX_BDRM] = 'k';
    EXPECT_EQ(uart.get_char(true), 'k');
    std::vector<Access> want = {{Op::R32, LINFLEX_UARTSR, 0, 2},
                                {Op::R32, LINFLEX_UARTSR, 0x200, 2},
                                {Op::R8, LINFLEX_BDRM, 'k'},
                                {Op::W32, LINFLEX_UARTSR, 0x204}};
    EXPECT_EQ(regs.trace, want);
  }
}

// char_avail is RMB alone.
TEST(UartLinflex, CharAvailIsReceiveBufferFlag) {
  Fake_regs regs;
  L uart;
  uart.regs = &regs;
  regs.script[LINFLEX_UARTSR] = {0x1fd, 0x200};
  EXPECT_FALSE(uart.char_avail());
  EXPECT_TRUE(uart.char_avail());
}

// enable_rx_irq: into init mode, DRIE set or cleared, out of init mode.
TEST(UartLinflex, EnableRxIrqSequences) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    Fake_regs regs;
    L uart;
    uart.regs = &regs;
    regs.script[LINFLEX_LINCR1] = {0x90, 0x91};
    regs.script[LINFLEX_LINSR] = {0x2000, 0x1000};
    regs.steady[LINFLEX_LINIER] = enable ? 0x10 : 0x14;
    EXPECT_TRUE(uart.enable_rx_irq(enable));
    std::vector<Access> want = {
      {Op::R32, LINFLEX_LINCR1, 0x90},
      {Op::W32, LINFLEX_LINCR1, 0x91},
      {Op::R32, LINFLEX_LINSR, 0x2000},
      {Op::R32, LINFLEX_LINSR, 0x1000},
      {Op::R32, LINFLEX_LINIER, enable ? 0x10u : 0x14u},
      {Op::W32, LINFLEX_LINIER, enable ? 0x14u : 0x10u},
      {Op::R32, LINFLEX_LINCR1, 0x91},
      {Op::W32, LINFLEX_LINCR1, 0x90},
    };
    EXPECT_EQ(regs.trace, want);
  }
}

// The operations that change nothing.
TEST(UartLinflex, InertOperations) {
  Fake_regs regs;
  L uart;
  uart.regs = &regs;
  EXPECT_TRUE(uart.change_mode(3, 9600));
  uart.shutdown();
  uart.reserved();
  EXPECT_TRUE(regs.trace.empty());
}

// Through the hardware layer with register shift 2: offsets are scaled by
// four, width is kept, offset 0 is the base itself.
TEST(UartLinflex, RegisterShiftThroughHardwareLayer) {
  host::Isolate_options o;
  o.capture_console = false;
  o.mmio_read = [](uint64_t addr, unsigned) -> uint64_t {
    if (addr == 0x401c8000 + 0x50) return 2;       // UARTSR: DTF
    if (addr == 0x401c8000 + 0x20) return 0x1000;  // LINSR: init mode
    return 0;
  };
  auto r = host::run_isolated(
      [] {
        static Mmio_regs regs(0x401c8000, 2);
        static Uart_linflex uart;
        uart.start_device(&regs);
        uart.write("Q", 1, true);
      },
      o);
  ASSERT_EQ(r.end, host::End::Returned);
  std::vector<host::Mmio_access> want = {
    {true, 4, 0x401c8000, 0x91},   {false, 4, 0x401c8020, 0x1000},
    {true, 4, 0x401c8040, 0x01},   {true, 4, 0x401c8040, 0x7b},
    {true, 4, 0x401c8050, 0x204},  {false, 4, 0x401c8000, 0},
    {true, 4, 0x401c8000, 0},      {true, 1, 0x401c80e0, 'Q'},
    {false, 4, 0x401c8050, 2},     {true, 4, 0x401c8050, 2},
  };
  EXPECT_EQ(r.mmio, want);
}

// Mmio_regs itself: address rule and exact widths.
TEST(UartLinflex, MmioRegsWidths) {
  auto r = host::run_isolated([] {
    Mmio_regs regs(0x40100000, 1);
    host::child_report(std::to_string(regs.addr(0x3c) - 0x40100000));
    regs.read8(1);
    regs.read16(2);
    regs.read32(3);
    regs.write8(1, 0x1ff & 0xff);
    regs.write16(2, 0xbeef);
    regs.write32(3, 0xdeadbeef);
  });
  EXPECT_EQ(r.report, "120");
  std::vector<host::Mmio_access> want = {
    {false, 1, 0x40100002, 0}, {false, 2, 0x40100004, 0},      {false, 4, 0x40100006, 0},
    {true, 1, 0x40100002, 0xff}, {true, 2, 0x40100004, 0xbeef}, {true, 4, 0x40100006, 0xdeadbeef},
  };
  EXPECT_EQ(r.mmio, want);
}

}  // namespace
