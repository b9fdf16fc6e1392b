// The Raspberry Pi 3: the console on the mini UART, the kernel UART record
// saying so, the register pages kept out of RAM, and the reset by the
// power manager's watchdog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/rpi3/platform_rpi3.h"
#include "console.h"
#include "isolate.h"
#include "test_text.h"
#include "mini_uart_regs.h"
#include "mmio_access_print.h"
#include "phys_arch.h"
#include "ram.h"

namespace {

using host::End;
using host::Mmio_access;
using host::run_isolated;

// The Pi's peripherals; the mini UART always has room.
host::Isolate_options rpi3_devices() {
  host::Isolate_options o;
  o.mmio_begin = rpi3::board.devices.begin;
  o.mmio_end = rpi3::board.devices.end;
  o.mmio_read = [](uint64_t addr, unsigned) -> uint64_t {
    return addr == rpi3::Uart_base + MINI_UART_STAT ? MINI_UART_STAT_TX_SPACE : 0;
  };
  return o;
}

// After init the record holds the mini UART's type, clock, interrupt and
// address, no option bit is set, and text goes out on its data register.
TEST(PlatformRpi3, ConsoleOnTheMiniUartAndTheRecordSaysSo) {
  auto r = run_isolated(
      [] {
        Platform_rpi3 p;
        p.init();
        printf("hi\n");
        host::child_report(hex_bytes(kernel_uart_config, 28) + " " + std::to_string(kernel_option_flags));
      },
      rpi3_devices());
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.report,
            "0000000000000000"  // bytes 0 to 7 stay 0
            "80b2e60e"          // 250000000: the core clock
            "00c20100"          // 115200 baud
            "1d00"              // interrupt 29
            "00"                // register shift
            "03"                // UQ_UART_TYPE_MINI
            "4050213f00000000"  // 0x3f215040
            " 0");
  std::string sent;
  for (const Mmio_access& a : r.mmio) {
    if (a.write && a.addr == rpi3::Uart_base)
      sent += char(a.value);
    if (a.write) {
      EXPECT_EQ(a.addr, rpi3::Uart_base) << "init programs nothing";
    }
  }
  EXPECT_EQ(sent, "hi\r\n");
}

// The reset: the watchdog's timeout, then full reset in PM_RSTC with its
// other configuration bits kept; the loader then stops for good.
TEST(PlatformRpi3, ResetByTheWatchdog) {
  struct Case {
    const char* what;
    uint32_t rstc;  // what PM_RSTC reads
    uint32_t store;
  } const cases[] = {
      {"nothing configured", 0, 0x5a000020},
      {"other bits kept, an old reset configuration replaced", 0x00000312, 0x5a000322},
      {"a read of the password byte does not spoil it", 0xa5000010, 0x5a000020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Isolate_options o = rpi3_devices();
    o.mmio_read = [&c](uint64_t addr, unsigned) -> uint64_t { return addr == rpi3::Pm_rstc ? c.rstc : 0; };
    auto r = run_isolated(
        [] {
          static Platform_rpi3 p;
          select_platform(&p);
          reboot();
        },
        o);
    EXPECT_EQ(r.end, End::Halted);
    std::vector<Mmio_access> want = {
        {true, 4, 0x3f100024, 0x5a00000a},
        {false, 4, 0x3f10001c, c.rstc},
        {true, 4, 0x3f10001c, c.store},
    };
    EXPECT_EQ(r.mmio, want);
    EXPECT_TRUE(rpi3::is_reset_store(0x3f10001c, c.store));
  }
}

// What a simulation takes for the reset: the password and full reset in
// PM_RSTC, nothing else.
TEST(PlatformRpi3, ResetStore) {
  EXPECT_TRUE(rpi3::is_reset_store(rpi3::board.reset_reg, rpi3::board.reset_value));
  EXPECT_TRUE(rpi3::is_reset_store(0x3f10001c, 0x5a000f2f));
  EXPECT_FALSE(rpi3::is_reset_store(0x3f10001c, 0x00000020));  // no password
  EXPECT_FALSE(rpi3::is_reset_store(0x3f10001c, 0x5a000030));  // another configuration
  EXPECT_FALSE(rpi3::is_reset_store(0x3f10001c, 0x5a000000));  // reset configuration cleared
  EXPECT_FALSE(rpi3::is_reset_store(0x3f100024, 0x5a000020));  // the timeout register
}

// "-mem=" over the peripherals: the UART's and the watchdog's pages are not
// RAM for anyone; RAM that does not reach them needs nothing.
TEST(PlatformRpi3, RegisterPagesKeptOutOfRam) {
  for (uint64_t ram_end : {0x40000000ull, 0x3c000000ull}) {
    SCOPED_TRACE(ram_end);
    auto r = run_isolated(
        [ram_end] {
          init_region_lists(~0ull);
          ram.add(Region(0x1000, ram_end - 1, ram_name, Region::Ram));
          Platform_rpi3 p;
          p.post_memory_setup();
          std::string s;
          for (const Region& g : regions)
            s += std::string(g.name()) + " " + std::to_string(g.begin()) + " " + std::to_string(g.end()) + ";";
          host::child_report(s);
        },
        rpi3_devices());
    ASSERT_EQ(r.end, End::Returned) << r.console;
    EXPECT_EQ(r.report, ram_end == 0x40000000 ? ".watchdog 1058013184 1058017279;.uart 1059147776 1059151871;" : "");
  }
}

// No device tree handed over (address 0) is no tree, though RAM starts at
// 0 and page 0 holds bytes.
TEST(PlatformRpi3, AddressZeroIsNoTree) {
  auto r = run_isolated(
      [] {
        static uint8_t page0[4096];
        memset(page0, 0xd0, sizeof page0);  // a blob's first byte, not a blob
        host::add_phys_window(0, sizeof page0, page0);
        boot_args.regs[0] = 0;
        Platform_rpi3 p;
        p.attach_tree();
        host::child_report(p.dt.have_tree() ? "tree" : "none");
      },
      rpi3_devices());
  ASSERT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "none");
  EXPECT_EQ(r.console, "");
}

// The board takes images that name it, and only those.
TEST(PlatformRpi3, AcceptsOnlyItsOwnName) {
  Platform_rpi3 p;
  EXPECT_TRUE(p.accepts({true, "rpi3", 4}));
  EXPECT_FALSE(p.accepts({true, "virt", 4}));
  EXPECT_FALSE(p.accepts({true, "s32g", 4}));
  EXPECT_FALSE(p.accepts({true, "", 0}));
  EXPECT_FALSE(p.accepts({false, "", 0}));
  EXPECT_STREQ(p.board().name, "rpi3");
}

}  // namespace
