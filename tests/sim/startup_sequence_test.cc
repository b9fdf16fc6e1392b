// The boot sequence as a whole: how a boot ends when the image or the board
// lacks something, and what the last lines before the kernel show.
#include <gtest/gtest.h>

#include <string>

#include "board_sim.h"
#include "image_layout.h"
#include "image_manifest.h"
#include "isolate.h"
#include "kernel_options.h"
#include "platform_if.h"
#include "sim_test_support.h"
#include "pe_fixture.h"
#include "startup.h"
#include "test_text.h"

namespace {

using host::End;
using sim_test::board_for;
using sim_test::Demo;
using sim_test::has;
using sim_test::pack_demo;

std::string ends_with(const std::string& text, size_t n) {
  return text.size() < n ? text : text.substr(text.size() - n);
}

host::Board_result boot(const Demo& d, unsigned nodes = 1) {
  host::Board_config c = board_for(pack_demo(d));
  c.num_nodes = nodes;
  c.kernel_report = sim_test::kernel_report;
  return host::run_board(c);
}

// Without a platform the loader says so and stops for good: no reboot prompt.
TEST(Startup, NoPlatformHangsUp) {
  auto r = host::run_isolated([] {
    select_platform(nullptr);
    startup("kickstage");
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, "No platform found, hangup.");
}

// "-noserial": nothing reaches the UART, every node's options get bit 2, and
// a fatal stop resets the board without waiting for a key.
TEST(Startup, NoserialIsSilentAndFlagsEveryNode) {
  Demo d;
  d.kernel = "sample_kernel_two_nodes.elf";
  d.pager_attrs = {{"nodes", "0"}};
  d.task_attrs = {{"nodes", "0"}};
  d.loader_cmdline = std::string(sim_test::Demo_cmdline) + " -noserial";
  host::Board_result r = boot(d, 2);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_EQ(r.transcript, "");
  for (const char* node : {"options.node: 0\noptions.flags: ", "options.node: 1\noptions.flags: "}) {
    size_t at = r.report.find(node);
    ASSERT_NE(at, std::string::npos) << r.report;
    unsigned long flags = std::stoul(r.report.substr(at + strlen(node)), nullptr, 16);
    EXPECT_EQ(flags & 4, 4u);
  }

  host::Board_config stop = board_for(pack_demo({.loader_cmdline = "kickstage -noserial"}));
  stop.endless_keys = false;
  host::Board_result s = host::run_board(stop);
  EXPECT_EQ(s.end, End::Halted);
  EXPECT_EQ(s.transcript, "");
  EXPECT_TRUE(s.reset_requested());
}

kickstage::Pack_module sample_module(unsigned kind, const char* file, kickstage::Attrs attrs = {}) {
  kickstage::Pack_module m = kickstage::load_module(kind, sim_test::sample(file));
  m.attrs = attrs;
  return m;
}

kickstage::Pack_module config_module(unsigned i) {
  kickstage::Pack_module m;
  m.name = m.path = "config" + std::to_string(i);
  m.data = {'x', '\n'};
  return m;
}

host::Board_result boot_modules(std::vector<kickstage::Pack_module> modules, unsigned nodes = 1,
                                const std::string& dtb = "") {
  kickstage::Pack_input in;
  in.loader = sim_test::demo_loader();
  in.loader_path = "synthetic-loader.efi";
  in.loader_cmdline = sim_test::Demo_cmdline;
  in.modules = std::move(modules);
  host::Board_config c = board_for(kickstage::pack_image(in).file);
  c.num_nodes = nodes;
  c.kernel_report = sim_test::kernel_report;
  if (!dtb.empty())
    c.dtb = kickstage::read_file(sim_test::dtb(dtb));
  return host::run_board(c);
}

// The boot needs a kernel that serves node 0: none at all, or one that
// serves only node 1, stops before any image is scanned.
TEST(Startup, KernelForNodeZeroIsRequired) {
  struct Case {
    const char* what;
    std::vector<kickstage::Pack_module> modules;
  } cases[] = {
    {"no kernel", {sample_module(2, "sample_root_pager.elf"), config_module(0)}},
    {"kernel for node 1", {sample_module(1, "sample_kernel.elf", {{"nodes", "1"}})}},
  };
  for (Case& c : cases) {
    host::Board_result r = boot_modules(c.modules);
    EXPECT_EQ(r.end, End::Halted) << c.what;
    EXPECT_TRUE(r.reset_requested()) << c.what;
    EXPECT_FALSE(has(r.transcript, "Scanning")) << c.what;
    const std::string stop = "\r\nNo kernel module available\r\n" + Reboot_prompt;
    EXPECT_EQ(ends_with(r.transcript, stop.size()), stop)
        << c.what << "\n" << r.transcript;
  }
}

// An image with only a kernel: both warnings for node 0, no entries for the
// root pager and root task, and the kernel is still started.
TEST(Startup, OnlyKernelWarnsAndStarts) {
  host::Board_result r = boot_modules({sample_module(1, "sample_kernel.elf")});
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(has(r.transcript,
                  "  WARNING: No pivrax module for node 0 -- setup might not boot!\r\n"
                  "  WARNING: No roottask module for node 0 -- setup might not boot!\r\n"));
  EXPECT_TRUE(has(r.transcript, "  Pivrax config    node: 0   ip:00000000\r\n"
                                "  Roottask config  node: 0   ip:00000000\r\n"));
  EXPECT_TRUE(has(r.report, "kip.root_pager_entry: 0x0\nkip.root_task_entry: 0x0\n"));
}

// 128 modules and the device tree make 129 records: the boot stops at the
// assertion after the modules have been moved.
TEST(Startup, MoreThan128RecordsStopAfterTheMove) {
  std::vector<kickstage::Pack_module> modules = {sample_module(1, "sample_kernel.elf"),
                                                 sample_module(2, "sample_root_pager.elf"),
                                                 sample_module(3, "sample_root_task.elf")};
  for (unsigned i = 0; i < 125; ++i)
    modules.push_back(config_module(i));
  host::Board_result r = boot_modules(modules, 1, "s32g_board");
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_TRUE(has(r.transcript, "  moving module 127 "));
  EXPECT_TRUE(has(r.transcript,
                  "src/startup:824: void startup(const char*): Assertion `mbi->mods_count <= 128' "
                  "failed.\r\nAssertion\r\n" + Reboot_prompt));
  EXPECT_FALSE(has(r.transcript, "Loading"));
}

// A second node whose kernel info page is missing is passed over silently;
// node 0 is handled as usual.
TEST(Startup, NodeWithoutKipIsSkipped) {
  host::Board_result r = boot_modules({sample_module(1, "sample_kernel.elf"),
                                       sample_module(2, "sample_root_pager.elf", {{"nodes", "0"}}),
                                       sample_module(3, "sample_root_task.elf", {{"nodes", "0"}})},
                                      2);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_FALSE(has(r.transcript, "node 1"));
  EXPECT_FALSE(has(r.transcript, "node: 1"));
  EXPECT_TRUE(has(r.transcript, "  Roottask config  node: 0   ip:"));
  EXPECT_EQ(r.report.find("kip.node: 1\n"), std::string::npos);
}

// The last lines: the final "regions" listing without the loader's own image,
// then the start line with the first word of the kernel's command line.
TEST(Startup, FinalListingAndStartLine) {
  host::Board_result r = boot({});
  ASSERT_EQ(r.end, End::Kernel);
  size_t listing = r.transcript.rfind("Regions of list 'regions'\r\n");
  ASSERT_NE(listing, std::string::npos);
  std::string tail = r.transcript.substr(listing);
  EXPECT_FALSE(has(tail, "kickstage"));
  char start[80];
  snprintf(start, sizeof start, "\r\n  Starting kernel sample_kernel.elf at %08lx\r\n",
           (unsigned long)r.kernel_entry);
  EXPECT_EQ(ends_with(tail, strlen(start)), start);
  EXPECT_EQ(r.kernel_entry, sim_test::elf_entry(sim_test::sample("sample_kernel.elf")));
}

}  // namespace
