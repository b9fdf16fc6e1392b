// QEMU's virt board under the device tree it is handed: its console is
// modelled where the tree puts it, and values no console or reset can have
// stop the boot with a message instead of crashing the loader.
#include <gtest/gtest.h>

#include <string>

#include "board/virt/virt_board.h"
#include "image_file.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

using host::End;
using sim_test::has;

host::Board_config virt_boot(const std::string& tree) {
  sim_test::Demo d;
  d.board = &virt::board;
  d.loader_cmdline = "kickstage -mem=0x3c000000@0x80200000";
  host::Board_config c = sim_test::board_for(sim_test::pack_demo(d));
  c.dtb = kickstage::read_file(sim_test::dtb(tree));
  return c;
}

// The console is the tree's PL011 wherever the tree puts it, a disabled one
// is passed over: the whole boot is on the UART there.
TEST(VirtTree, ConsoleWhereTheTreePutsIt) {
  for (const char* tree : {"virt_console_moved", "virt_console_disabled"}) {
    host::Board_result r = host::run_board(virt_boot(tree));
    ASSERT_EQ(r.setup_error, "") << tree;
    EXPECT_EQ(r.end, End::Kernel) << tree << "\n" << r.transcript;
    EXPECT_EQ(r.console_base, 0x09040000u) << tree;
    EXPECT_TRUE(has(r.transcript, "  Total RAM: 960MB\r\n")) << tree << "\n" << r.transcript;
    EXPECT_EQ(r.firmware_console, "") << tree;
  }
}

// Registers the tree puts where no console can be stop the boot before
// anything touches them, on the firmware's console; the stop resets the
// board as usual (PSCI by the exception level's conduit). Before, a PL011
// at 0xfffffffffffff000 crashed the simulated loader.
TEST(VirtTree, ConsoleRegistersNoConsoleCanHaveStop) {
  struct Case {
    const char* tree;
    const char* node;
    const char* base;
  } const cases[] = {
      {"virt_console_wraps", "pl011@fffffffffffff000", "0xfffffffffffff000"},
      {"virt_console_in_ram", "pl011@40000000", "0x40000000"},
      {"virt_console_past_devices", "pl011@3ffff800", "0x3ffff800"},
  };
  for (const Case& c : cases) {
    host::Board_result r = host::run_board(virt_boot(c.tree));
    ASSERT_EQ(r.setup_error, "") << c.tree;
    EXPECT_FALSE(r.faulted) << c.tree << ": " << r.fault_text();
    EXPECT_EQ(r.end, End::Halted) << c.tree;
    EXPECT_TRUE(r.reset_requested()) << c.tree;
    EXPECT_EQ(r.transcript, "") << c.tree;
    EXPECT_EQ(r.firmware_console, std::string("DT[") + c.node + "]: The console's registers at " + c.base +
                                      " lie outside the board's devices 0x8000000 - 0x3fffffff\r\n"
                                      "The device tree's console cannot be used\r\n" +
                                      Reboot_prompt)
        << c.tree;
  }
}

// A PSCI method no conduit answers to: the boot stops on the console, and
// the stop makes no firmware call (the loader ends in its endless loop).
TEST(VirtTree, UnusablePsciMethodStopsWithoutAReset) {
  for (const char* tree : {"virt_psci_unknown", "virt_psci_disabled"}) {
    host::Board_result r = host::run_board(virt_boot(tree));
    ASSERT_EQ(r.setup_error, "") << tree;
    EXPECT_EQ(r.end, End::Halted) << tree;
    EXPECT_FALSE(r.reset_requested()) << tree;
    EXPECT_TRUE(r.firmware_calls.empty()) << tree;
    std::string why = std::string(tree) == "virt_psci_unknown"
                          ? "DT[psci]: The PSCI method \"foo\" is neither \"hvc\" nor \"smc\"\r\n"
                          : "DT[psci]: PSCI is disabled\r\n";
    EXPECT_EQ(r.transcript, why +
                                "The board cannot be reset: the device tree names no usable PSCI method\r\n" +
                                Reboot_prompt)
        << tree;
  }
}

// "kickstage sim" shows such a stop on the firmware's console and ends with
// the status of a stop that reset the board.
TEST(VirtTree, SimShowsTheStopOnTheFirmwareConsole) {
  sim_test::Temp_dir dir;
  sim_test::Demo d;
  d.board = &virt::board;
  d.loader_cmdline = "kickstage -mem=0x3c000000@0x80200000";
  kickstage::Sim_options o;
  o.image_path = dir.path + "/virt.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo(d));
  o.dtb_path = sim_test::dtb("virt_console_wraps");
  kickstage::Sim_status status;
  std::string out = sim_test::run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_reset) << out;
  EXPECT_TRUE(has(out, "----- firmware console -----\n"
                       "DT[pl011@fffffffffffff000]: The console's registers at 0xfffffffffffff000 lie outside "
                       "the board's devices 0x8000000 - 0x3fffffff\n"
                       "The device tree's console cannot be used\n"))
      << out;
  EXPECT_TRUE(has(out, "----- board UART -----\n----- end of UART output -----\n")) << out;
}

}  // namespace
