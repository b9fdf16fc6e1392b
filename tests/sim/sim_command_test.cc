// The account that "kickstage sim" prints, its memory map, and its option
// helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board_sim.h"
#include "board/s32g/s32g_board.h"
#include "image_error.h"
#include "image_file.h"
#include "sim_map.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

using kickstage::Sim_options;
using sim_test::has;
using sim_test::run;
using sim_test::Temp_dir;

// A boot to the kernel: the note about the firmware phase, the UART text
// with terminal line ends, the result line, the report, the final regions
// and RAM, and a memory map that names every region and module.
TEST(SimCommand, KernelBootAccountAndMap) {
  Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/demo.img";
  // The options name an image by path, so the packed demo has to be on disk before run() is
  // called.
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  o.map_path = dir.path + "/map.svg";
  kickstage::Sim_status status;
  std::string out = run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel) << out;
  EXPECT_TRUE(has(out, "firmware console phase"));
  EXPECT_TRUE(has(out, "----- board UART -----\n\nUq Kickstager\n  Build: #")) << out;
  // Without o.raw the loader's "\r\n" reaches the account as "\n". This looks at the whole
  // account, so a carriage return left anywhere in it fails.
  EXPECT_FALSE(has(out, "\r"));
  EXPECT_TRUE(has(out, "Result: the loader entered the kernel at 0x80400000\n"));
  EXPECT_TRUE(has(out, "----- what the kernel receives -----\nKERNEL REPORT BEGIN\n"));
  // The last address is inclusive: 0xbc1fffff - 0x80200000 + 1 = 0x3c000000 bytes, which is 960
  // MiB. The RAM listing checked below gives the same size in hex.
  EXPECT_TRUE(has(out, "KERNEL REPORT END\n----- memory descriptors, decoded -----\n  node 0\n"
                       "    desc[0] usable RAM        sub  0       [0x80200000, 0xbc1fffff] 960 MiB\n"));
  // Only the start is pinned for module 0, and only the index and kind for module 3; the other
  // addresses are left open here.
  EXPECT_TRUE(has(out, "  [0] kernel     [0x81300000, "));
  EXPECT_TRUE(has(out, "  [3] module     [")) << out;
  EXPECT_TRUE(has(out, "----- regions at the kernel entry (loaded segments by image name) -----\n"));
  EXPECT_TRUE(has(out, "Kern   sub 0 sample_kernel.elf\n"));
  EXPECT_TRUE(has(out, "----- RAM -----\n  [ 80200000,  bc1fffff] { 3c000000} Ram    sub 0 .ram\n"));
  EXPECT_TRUE(has(out, "Memory map written to " + o.map_path));

  kickstage::Bytes svg = kickstage::read_file(o.map_path);
  std::string s(svg.begin(), svg.end());
  // rfind() with position 0 can match only at the very start, so this demands that the file begins
  // with the svg element.
  EXPECT_EQ(s.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_TRUE(has(s, "</svg>\n"));
  // The parts are looked up one by one, so their order in the drawing is free. Titles cut off
  // after "[" or "," leave the remaining addresses unchecked.
  for (const char* part : {"<title>RAM [0x80200000, 0xbc1fffff] 960 MiB</title>",
                           "<title>sample_kernel.elf  Kern [0x80400000,",
                           "<title>mbi[0] sample_kernel.elf [", "<title>mbi[3] config0 [",
                           "<title>module info block [", "<title>loader image",
                           "kernel entry 0x80400000",
                           // The legend: every fill, and the marked pages and entries.
                           ">region Kern</text>", ">region Ram</text>", ">module (mbi record)</text>",
                           ">loader image</text>", ">device tree blob</text>",
                           ">unused address space left out</text>", ">kernel info page</text>",
                           ">options record</text>", ">root pager entry</text>", ">root task entry</text>",
                           "kernel info page 0x80402000", "options record 0x80403000"})
    EXPECT_TRUE(has(s, part)) << part;
  EXPECT_FALSE(has(s, "STOP:"));

  // The same image is booted again with line ends kept. The map path is cleared so that this run
  // asks for no map.
  o.raw = true;
  o.map_path.clear();
  std::string raw = run(o, &status);
  EXPECT_TRUE(has(raw, "----- board UART -----\n\r\nUq Kickstager\r\n"));
}

// A fatal stop: its message, the reboot prompt, and the reset stores.
TEST(SimCommand, FatalStopAccount) {
  Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/nomem.img";
  sim_test::Demo d;
  d.loader_cmdline = "kickstage";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo(d));
  kickstage::Sim_status status;
  std::string out = run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_reset);
  // The byte count includes the build line, whose length follows the date:
  // it is taken from the same boot run directly.
  const size_t uart_bytes = host::run_board(kickstage::board_config_for(o)).transcript.size();
  char account[128];
  snprintf(account, sizeof account, "The loader wrote %zu bytes to the board UART: %.1f ms at 115200 baud.\n",
           uart_bytes, 1000.0 * double(uart_bytes) * 10 / 115200);
  EXPECT_TRUE(has(out, "This platform needs a device tree, please provide one.\n\n"
                       "\x1b[1mKey press reboots...\x1b[m\nRebooting.\n\n"
                       "----- end of UART output -----\n" + std::string(account) +
                       "Result: fatal stop: the loader reset the board\n"
                       "Reset stores:\n"
                       "  1-byte store of 0xf to 0x40078018\n"
                       "  4-byte store of 0x2 to 0x40088004\n"
                       "  4-byte store of 0x1 to 0x40088008\n"
                       "  4-byte store of 0x5af0 to 0x40088000\n"
                       "  4-byte store of 0xa50f to 0x40088000\n"))
      << out;
  EXPECT_FALSE(has(out, "KERNEL REPORT"));

  // The map of the stopped boot: the lists as far as it got, the stop marked.
  o.map_path = dir.path + "/stop.svg";
  out = run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_reset);
  EXPECT_TRUE(has(out, "Memory map as far as the boot got written to " + o.map_path + "\n")) << out;
  kickstage::Bytes svg = kickstage::read_file(o.map_path);
  std::string s(svg.begin(), svg.end());
  EXPECT_TRUE(has(s, "STOP: fatal stop: the loader reset the board")) << s;
  EXPECT_TRUE(has(s, "<title>loader image"));
  EXPECT_FALSE(has(s, "kernel entry"));

  // The map may not overwrite the image it shows.
  Sim_options self = o;
  self.map_path = o.image_path;
  EXPECT_THROW(kickstage::board_config_for(self), kickstage::Tool_error);
}

// The firmware's device tree names the machine: an S32G image on a
// Raspberry Pi 3 is taken by no board, which the firmware console says;
// the Pi's own image runs there.
TEST(SimCommand, AnotherMachineTakesNoImage) {
  Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  o.firmware_dtb_path = sim_test::dtb("rpi3_machine");
  kickstage::Sim_status status;
  std::string out = run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_no_platform);
  EXPECT_TRUE(has(out, "----- firmware console -----\nNo platform found, hangup.\n"
                       "----- end of firmware console output -----\n----- board UART -----\n"
                       "----- end of UART output -----\n"))
      << out;
  EXPECT_TRUE(has(out, "Result: no board takes the image on this machine: the loader hung up (endless loop)\n"))
      << out;
  o.firmware_dtb_path.clear();
  run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel);
}

// Bad options are refused before anything runs.
TEST(SimCommand, BadOptions) {
  Temp_dir dir;
  Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  // Every case below copies o and spoils one field, so a refusal can be traced to that field.
  Sim_options unknown = o;
  unknown.id_regs = {{"midr", 1}};
  EXPECT_THROW(kickstage::board_config_for(unknown), kickstage::Tool_error);
  Sim_options el = o;
  // The Arm exception levels are 0 to 3, so 4 is the first value past the range.
  el.el = 4;
  EXPECT_THROW(kickstage::board_config_for(el), kickstage::Tool_error);
  Sim_options unaligned = o;
  unaligned.image_address = 0xb0000100;
  EXPECT_THROW(kickstage::board_config_for(unaligned), kickstage::Tool_error);
  Sim_options missing = o;
  missing.image_path = dir.path + "/none.img";
  EXPECT_THROW(kickstage::board_config_for(missing), kickstage::Tool_error);
}

// Helpers of the command line and the transcript.
TEST(SimCommand, Helpers) {
  EXPECT_EQ(host::terminal_text("a\r\nb\r\n\rc\n"), "a\nb\n\rc\n");
  EXPECT_EQ(kickstage::unescape_keys("a\\r\\n\\x41\\e\\\\"), "a\r\nA\x1b\\");
  EXPECT_THROW(kickstage::unescape_keys("\\xg"), kickstage::Tool_error);

  struct Window_case {
    const char* text;
    bool ok;
    uint64_t base, size;
  };
  const Window_case cases[] = {
    {"2G@0x80000000", true, 0x80000000, 0x80000000},
    {"0x1000@0x80000000", true, 0x80000000, 0x1000},
    {"512M@2147483648", true, 0x80000000, 0x20000000},
    {"64K@0x1000", true, 0x1000, 0x10000},
    {"64k@4K", true, 0x1000, 0x10000},
    {"2G@2G", true, 0x80000000, 0x80000000},
    {"0x80000000", false, 0, 0},
    {"0@0x80000000", false, 0, 0},
    {"1M@0xffffffffffff8000", false, 0, 0},
    {"1M@x", false, 0, 0},
    {"256m@0x80000000", false, 0, 0},
    {"1G@0x80000000junk", false, 0, 0},
    {"1G@", false, 0, 0},
    {"0x80000000:2G", false, 0, 0},
  };
  for (const Window_case& c : cases) {
    host::Memory_window w = {};
    EXPECT_EQ(kickstage::parse_memory_window(c.text, &w), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w.begin, c.base) << c.text;
      EXPECT_EQ(w.size, c.size) << c.text;
    }
  }

  uint64_t regs[unsigned(hw::Id_reg::Count)];
  host::board_id_regs(s32g::board, regs);
  for (unsigned i = 0; i < unsigned(hw::Id_reg::Count); ++i)
    EXPECT_EQ(host::id_reg_by_name(host::id_reg_name(hw::Id_reg(i))), hw::Id_reg(i));
  EXPECT_EQ(host::id_reg_by_name("nonsense"), hw::Id_reg::Count);
}

// The map of a boot result drawn from fixed data: boxes for every item,
// names escaped, regions reaching the top of the address space drawn.
TEST(SimCommand, MapOfFixedData) {
  // No boot runs here. Names are stored through b.add_text(), and the records hold what it
  // returns, so they belong to this b.
  host::Board_result b;
  b.ram = {{0x80000000, 0xbfffffff, 6, 0, b.add_text(".ram")}};
  b.regions = {{0x80000000, 0x80000fff, 4, 7, b.add_text(".mbi_rt")},
               {0x80400000, 0x80407fff, 1, 0, b.add_text("kernel<&>")},
               {0xfffff000, ~0ull, 5, 0, b.add_text("top")}};
  // A module's end is exclusive while a region's is inclusive: 0x81310000 here is drawn as
  // 0x8130ffff, 64 KiB. The title also shows just the first word of the module's command line,
  // without "-x".
  b.modules = {{1, 0x81300000, 0x81310000, b.add_text("kernel<&> -x")}};
  b.mbi_address = 0x80000000;
  b.kernel_entry = 0x80400000;
  std::string s = kickstage::memory_map_svg(b, "fixed & small");
  EXPECT_TRUE(has(s, "fixed &amp; small"));
  EXPECT_TRUE(has(s, "<title>kernel&lt;&amp;&gt;  Kern [0x80400000, 0x80407fff] 32 KiB</title>"));
  EXPECT_TRUE(has(s, "<title>mbi[0] kernel&lt;&amp;&gt; [0x81300000, 0x8130ffff] 64 KiB</title>"));
  // This region ends at ~0ull, where adding one to get an exclusive end would wrap to 0.
  EXPECT_TRUE(has(s, "<title>top  Arch ["));
  EXPECT_TRUE(has(s, "<title>module info block [0x80000000, 0x80000fff] 4 KiB</title>"));
  // A 0/0 while scaling the drawing would be printed as "nan" in a coordinate.
  EXPECT_FALSE(has(s, "nan"));
}

}  // namespace
