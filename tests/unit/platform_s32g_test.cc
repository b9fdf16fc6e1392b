// The S32G board: initialisation (kernel UART record, option flags, console
// on the LINFlexD), the device tree as internal module and memory source, the
// release address and the board reset.
#include <gtest/gtest.h>

#include "board/boards.h"

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "isolate.h"
#include "test_text.h"
#include "board/s32g/platform_s32g.h"
#include "ram.h"
#include "uart.h"
#include "mmio_access_print.h"

namespace {

using host::End;
using host::Mmio_access;
using host::run_isolated;

constexpr uint64_t Uart_base = 0x401c8000;

// A register block that reports init mode and completed transmissions, so
// that the driver never waits.
host::Isolate_options ready_uart() {
  host::Isolate_options o;
  o.mmio_read = [](uint64_t addr, unsigned) -> uint64_t {
    if (addr == Uart_base + 0x08) return 0x1000;
    if (addr == Uart_base + 0x14) return 0x2;
    return 0;
  };
  return o;
}

// Bytes written to the transmit register, in order.
std::string transmitted(const std::vector<Mmio_access>& mmio) {
  std::string s;
  for (const Mmio_access& a : mmio)
    if (a.write && a.width == 1 && a.addr == Uart_base + 0x38)
      s += char(a.value);
  return s;
}

// A small tree: two cpus with the given enable method and release
// addresses (0 = no property), and one memory node.
std::vector<char> make_tree(const char* method, uint64_t release0, uint64_t release1) {
  std::vector<char> buf(4096);
  void* fdt = buf.data();
  fdt_create(fdt, int(buf.size()));
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  fdt_property_u32(fdt, "#address-cells", 2);
  fdt_property_u32(fdt, "#size-cells", 2);
  fdt_begin_node(fdt, "cpus");
  fdt_property_u32(fdt, "#address-cells", 1);
  fdt_property_u32(fdt, "#size-cells", 0);
  uint64_t releases[] = {release0, release1};
  for (unsigned i = 0; i < 2; ++i) {
    char name[16];
    snprintf(name, sizeof name, "cpu@%u", i);
    fdt_begin_node(fdt, name);
    fdt_property_string(fdt, "device_type", "cpu");
    fdt_property_u32(fdt, "reg", i);
    fdt_property_string(fdt, "enable-method", method);
    if (releases[i])
      fdt_property_u64(fdt, "cpu-release-addr", releases[i]);
    fdt_end_node(fdt);
  }
  fdt_end_node(fdt);
  fdt_begin_node(fdt, "memory@80000000");
  fdt_property_string(fdt, "device_type", "memory");
  uint64_t reg[2] = {cpu_to_fdt64(0x80000000), cpu_to_fdt64(0x40000000)};
  fdt_property(fdt, "reg", reg, sizeof reg);
  fdt_end_node(fdt);
  fdt_end_node(fdt);
  fdt_finish(fdt);
  buf.resize(fdt_totalsize(fdt));
  return buf;
}

// After init the kernel UART record holds the board's console description,
// bits 20..22 are ORed into the option flags, and text goes out on the UART
// (after its start-up sequence) instead of the previous console.
TEST(PlatformS32g, InitFillsUartRecordAndSwitchesConsole) {
  auto r = run_isolated(
      [] {
        kernel_option_flags = 4;  // bits set before init are kept
        Platform_s32g p;
        p.init();
        host::child_report(hex_bytes(kernel_uart_config, sizeof kernel_uart_config));
        char flags[16];
        snprintf(flags, sizeof flags, " %#x", kernel_option_flags);
        host::child_report(flags);
        printf("ok\n");
        fflush(stdout);
      },
      ready_uart());
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report,
            "0000000000000000"  // bytes 0..7
            "80106e01"          // 0x016e1080
            "00c20100"          // 115200
            "7200"              // interrupt 114
            "00"                // register shift
            "02"
            "00801c4000000000"  // 0x401c8000
            " 0x700004");
  EXPECT_EQ(r.console, "");  // the capturing console was replaced
  EXPECT_EQ(transmitted(r.mmio), "ok\r\n");
  ASSERT_GE(r.mmio.size(), 1u);
  EXPECT_EQ(r.mmio[0].addr, Uart_base);  // LINCR1 first: the driver's start-up
  EXPECT_EQ(r.mmio[0].value, 0x91u);
}

// A second init reuses the same driver object and starts it again.
TEST(PlatformS32g, SecondInitReusesDriver) {
  auto r = run_isolated(
      [] {
        Platform_s32g p;
        p.init();
        Uart* first = console_device();
        p.init();
        host::child_report(console_device() == first ? "same" : "other");
        host::child_report(first->regs && first->regs->base == Uart_base ? " base" : " ?");
      },
      ready_uart());
  EXPECT_EQ(r.report, "same base");
  unsigned starts = 0;
  for (const Mmio_access& a : r.mmio)
    starts += a.write && a.addr == Uart_base && a.value == 0x91;
  EXPECT_EQ(starts, 2u);
}

// The reset: five stores in order, nothing else; through the loader-wide
// reboot the endless stop follows.
TEST(PlatformS32g, ResetStoresInOrder) {
  const std::vector<Mmio_access> want = {
    {true, 1, 0x40078018, 0x0f},   {true, 4, 0x40088004, 2},      {true, 4, 0x40088008, 1},
    {true, 4, 0x40088000, 0x5af0}, {true, 4, 0x40088000, 0xa50f},
  };
  auto direct = run_isolated([] { Platform_s32g().reboot(); });
  EXPECT_EQ(direct.end, End::Returned);
  EXPECT_EQ(direct.mmio, want);

  auto loader = run_isolated([] {
    static Platform_s32g p;
    select_platform(&p);
    reboot();
  });
  EXPECT_EQ(loader.end, End::Halted);
  EXPECT_EQ(loader.mmio, want);
}

// The registry holds one object per listed board, in the table's order;
// the S32G's takes the images that name no board.
TEST(PlatformS32g, RegistryHoldsTheBoard) {
  ASSERT_EQ(platform_registry_size, board_count);
  Platform_arm* s32g_object = nullptr;
  for (unsigned i = 0; i < platform_registry_size; ++i) {
    ASSERT_NE(platform_registry[i], nullptr);
    EXPECT_EQ(&platform_registry[i]->board(), all_boards[i]);
    if (&platform_registry[i]->board() == &s32g::board)
      s32g_object = platform_registry[i];
  }
  ASSERT_NE(s32g_object, nullptr);
  EXPECT_EQ(&default_board, &s32g::board);
  EXPECT_TRUE(s32g_object->probe());
  auto* board = static_cast<Platform_s32g*>(s32g_object);
  EXPECT_EQ(board->modules(), static_cast<Boot_modules_image_mode*>(board));
  EXPECT_EQ(board->kernel_type, EL_Support::Unknown);
  EXPECT_FALSE(board->dt.have_tree());
  EXPECT_EQ(board->fdt_module.next, nullptr);
  EXPECT_STREQ(board->fdt_module.name, ".fdt");
}

// The ".fdt" node: blob start and start + big-endian total size; 0/0
// without a blob.
TEST(PlatformS32g, FdtRecord) {
  std::vector<char> tree = make_tree("spin-table", 0x80000ff8, 0x80000ff8);
  Dt dt;
  Fdt_module empty(dt);
  Mbi_module record = {7, 7, 7, 7};
  empty.fill_record(record);
  EXPECT_EQ(record.start, 0u);
  EXPECT_EQ(record.end, 0u);

  dt.attach(tree.data());
  ASSERT_TRUE(dt.have_tree());
  Fdt_module full(dt);
  full.fill_record(record);
  EXPECT_EQ(record.start, reinterpret_cast<uint64_t>(tree.data()));
  EXPECT_EQ(record.end, record.start + tree.size());
  EXPECT_EQ(record.flags, 7u);
  EXPECT_EQ(record.cmdline, 7u);
}

// add_internal_modules: the tree from the boot argument record goes to the
// head of the list; with no address, or a blob that fails the check, the list
// stays as it was.
TEST(PlatformS32g, InternalModules) {
  struct Other final : Internal_module {
    Other() : Internal_module("other") {}
    void fill_record(Mbi_module&) override {}
  };
  std::vector<char> tree = make_tree("spin-table", 0x80000ff8, 0x80000ff8);
  std::vector<char> broken(64, 0);
  for (int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    auto r = run_isolated([&] {
      static Other other;
      Internal_module_list list;
      list.add(&other);
      boot_args.regs[0] = which == 0 ? 0 : reinterpret_cast<uint64_t>(which == 1 ? tree.data() : broken.data());
      Platform_s32g p;
      host::child_report(std::to_string(p.boot_dt_address() == boot_args.regs[0]));
      p.add_internal_modules(list);
      host::child_report(" " + std::to_string(list.count) + " " + list.head->name);
      if (list.head->next)
        host::child_report(std::string(" ") + list.head->next->name);
    });
    EXPECT_EQ(r.end, End::Returned);
    EXPECT_EQ(r.report, which == 1 ? "1 2 .fdt other" : "1 1 other");
    if (which == 2) {
      EXPECT_NE(r.console.find("FDT sanity check failed"), std::string::npos) << r.console;
    }
  }
}

// Without a tree the memory set-up stops the boot; with one it fills "RAM".
TEST(PlatformS32g, MemoryMapNeedsTree) {
  auto none = run_isolated([] { Platform_s32g().setup_memory_map(); });
  EXPECT_EQ(none.end, End::Halted);
  EXPECT_EQ(none.console.rfind("This platform needs a device tree, please provide one.\r\n\r\n", 0), 0u)
      << none.console;

  std::vector<char> tree = make_tree("psci", 0, 0);
  auto with = run_isolated([&] {
    init_region_lists(~0ull);
    Platform_s32g p;
    p.dt.attach(tree.data());
    p.setup_memory_map();
    for (const Region& r : ram) {
      char line[64];
      snprintf(line, sizeof line, "%llx-%llx;", (unsigned long long)r.begin(), (unsigned long long)r.end());
      host::child_report(line);
    }
  });
  EXPECT_EQ(with.end, End::Returned) << with.console;
  EXPECT_EQ(with.report, "80000000-bfffffff;");
}

struct Release_case {
  const char* what;
  int tree;  // 0 none, 1 spin table with a common address, 2 psci
  uint64_t want;
};

// The release address at 0x2c, least significant byte first: the tree's
// common spin-table address, else 0.
TEST(PlatformS32g, ReleaseAddress) {
  const Release_case cases[] = {
    {.what = "no tree", .tree = 0, .want = 0},
    {.what = "spin table", .tree = 1, .want = 0x8000000fff8ull},
    {.what = "no spin table", .tree = 2, .want = 0},
  };
  for (const Release_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> tree = c.tree == 1 ? make_tree("spin-table", 0x8000000fff8ull, 0x8000000fff8ull)
                                         : make_tree("psci", 0, 0);
    auto r = run_isolated([&] {
      Platform_s32g p;
      if (c.tree)
        p.dt.attach(tree.data());
      uint8_t options[0x40];
      memset(options, 0xa5, sizeof options);
      p.setup_kernel_options(reinterpret_cast<Kernel_options*>(options));
      host::child_report(hex_bytes(options + 0x2b, 10));
    });
    EXPECT_EQ(r.end, End::Returned);
    std::string want = "a5";
    for (unsigned i = 0; i < 8; ++i) {
      char b[4];
      snprintf(b, sizeof b, "%02x", unsigned(c.want >> (8 * i)) & 0xff);
      want += b;
    }
    want += "a5";
    EXPECT_EQ(r.report, want);
  }
}

}  // namespace
