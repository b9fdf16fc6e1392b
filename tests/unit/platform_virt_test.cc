// QEMU's virt board: the console on the PL011 (the device tree's, else QEMU's
// fixed one), the kernel UART record saying so, and the reset by PSCI
// through the conduit of the tree or of the exception level.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/virt/platform_virt.h"
#include "console.h"
#include "isolate.h"

namespace {

using host::End;
using host::Mmio_access;
using host::run_isolated;

// The virt board's devices; the PL011 reports room for every byte.
host::Isolate_options virt_devices() {
  host::Isolate_options o;
  o.mmio_begin = virt::board.devices.begin;
  o.mmio_end = virt::board.devices.end;
  o.firmware_call = [](hw::Conduit c, uint32_t f) {
    host::child_report((c == hw::Conduit::Hvc ? "hvc " : "smc ") + std::to_string(f) + ";");
    return uint64_t(0);
  };
  return o;
}

std::string data_stores(const std::vector<Mmio_access>& mmio, uint64_t base) {
  std::string s;
  for (const Mmio_access& a : mmio)
    if (a.write && a.addr == base)
      s += char(a.value);
  return s;
}

// A tree with two PL011s, stdout-path naming the second by alias or path,
// and a /psci node with the given method (null: none).
std::vector<char> make_tree(const char* stdout_path, const char* psci_method) {
  std::vector<char> buf(4096);
  void* fdt = buf.data();
  fdt_create(fdt, int(buf.size()));
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  fdt_property_u32(fdt, "#address-cells", 2);
  fdt_property_u32(fdt, "#size-cells", 2);
  if (stdout_path) {
    fdt_begin_node(fdt, "chosen");
    fdt_property_string(fdt, "stdout-path", stdout_path);
    fdt_end_node(fdt);
    fdt_begin_node(fdt, "aliases");
    fdt_property_string(fdt, "serial1", "/pl011@9040000");
    fdt_end_node(fdt);
  }
  if (psci_method) {
    fdt_begin_node(fdt, "psci");
    fdt_property_string(fdt, "method", psci_method);
    fdt_end_node(fdt);
  }
  for (uint64_t base : {0x9000000ull, 0x9040000ull}) {
    char name[32];
    snprintf(name, sizeof name, "pl011@%llx", (unsigned long long)base);
    fdt_begin_node(fdt, name);
    fdt_property_string(fdt, "compatible", "arm,pl011");
    uint64_t reg[2] = {cpu_to_fdt64(base), cpu_to_fdt64(0x1000)};
    fdt_property(fdt, "reg", reg, sizeof reg);
    fdt_end_node(fdt);
  }
  fdt_end_node(fdt);
  fdt_finish(fdt);
  buf.resize(fdt_totalsize(fdt));
  return buf;
}

// After init the record names the PL011 and where it is; text goes out on
// its data register, one store per byte.
TEST(PlatformVirt, ConsoleOnThePl011AndTheRecordSaysSo) {
  struct Case {
    const char* what;
    const char* stdout_path;  // null: no tree at all
    uint64_t base;
  } const cases[] = {
      {"no device tree: QEMU's fixed address", nullptr, 0x09000000},
      {"stdout-path by alias, with options", "serial1:115200n8", 0x09040000},
      {"stdout-path by path", "/pl011@9040000", 0x09040000},
      {"stdout-path naming nothing: the first PL011", "/nothing", 0x09000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> tree = c.stdout_path ? make_tree(c.stdout_path, nullptr) : std::vector<char>();
    auto r = run_isolated(
        [&] {
          boot_args.regs[0] = tree.empty() ? 0 : reinterpret_cast<uint64_t>(tree.data());
          Platform_virt p;
          p.init();
          printf("hi\n");
          uint64_t base;
          memcpy(&base, kernel_uart_config + 20, 8);
          host::child_report(std::to_string(kernel_uart_config[19]) + " " + std::to_string(base) + " " +
                             std::to_string(kernel_option_flags));
        },
        virt_devices());
    ASSERT_EQ(r.end, End::Returned) << r.console;
    EXPECT_EQ(r.report, "1 " + std::to_string(c.base) + " 0");
    EXPECT_EQ(data_stores(r.mmio, c.base), "hi\r\n");
  }
}

// A method the tree names but no conduit answers to stops the boot once the
// console is up, and the stop makes no call: the reset would be a guess.
TEST(PlatformVirt, ResetIsPsciSystemResetByTheFittingConduit) {
  struct Case {
    const char* what;
    uint64_t current_el;
    const char* method;  // of the tree's /psci; null: no tree
    const char* expect;
  } const cases[] = {
      {"EL1 without a tree: HVC", 1u << 2, nullptr, "hvc 2214592521;"},
      {"EL2 without a tree: SMC", 2u << 2, nullptr, "smc 2214592521;"},
      {"the tree says hvc at EL2", 2u << 2, "hvc", "hvc 2214592521;"},
      {"the tree says smc at EL1", 1u << 2, "smc", "smc 2214592521;"},
      {"the tree says foo: no call", 1u << 2, "foo", ""},
      {"the tree says HVC (a method is lower case): no call", 2u << 2, "HVC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> tree = c.method ? make_tree("serial1", c.method) : std::vector<char>();
    host::Isolate_options o = virt_devices();
    o.current_el = c.current_el;
    auto r = run_isolated(
        [&] {
          boot_args.regs[0] = tree.empty() ? 0 : reinterpret_cast<uint64_t>(tree.data());
          static Platform_virt p;
          p.init();
          select_platform(&p);
          reboot();
        },
        o);
    EXPECT_EQ(r.end, End::Halted);
    EXPECT_EQ(r.report, c.expect);
    if (!*c.expect) {
      std::string stop = std::string("DT[psci]: The PSCI method \"") + c.method +
                         "\" is neither \"hvc\" nor \"smc\"\r\nThe board cannot be reset: the device tree "
                         "names no usable PSCI method\r\n";
      EXPECT_EQ(data_stores(r.mmio, 0x09040000).substr(0, stop.size()), stop);
    }
  }
}

// The virt board takes images that name it, and only those.
TEST(PlatformVirt, AcceptsOnlyItsOwnName) {
  Platform_virt p;
  EXPECT_TRUE(p.accepts({true, "virt", 4}));
  EXPECT_FALSE(p.accepts({true, "s32g", 4}));
  EXPECT_FALSE(p.accepts({true, "virt!", 4 + 1}));
  EXPECT_FALSE(p.accepts({true, "", 0}));
  EXPECT_FALSE(p.accepts({false, "", 0}));  // no name: the default board's
  EXPECT_STREQ(p.board().name, "virt");
}

}  // namespace
