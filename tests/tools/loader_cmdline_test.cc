// What pack and list say about the loader's command line: every word the
// loader will not read as written, the size limit in the fit check, and
// --strict for CI.
#include <gtest/gtest.h>

#include "image_loader_cmdline.h"
#include "image_loader_words.h"
#include "tool_fixture.h"

namespace {

using kickstage::option_word_problems;
using kickstage::read_loader_cmdline;

// Each word the loader reads other than it seems to ask gets one warning
// that names what the loader makes of it.
TEST(Loader_cmdline_words, EveryMisreadWordIsNamed) {
  const struct {
    const char* line;
    std::vector<std::string> warnings;
  } cases[] = {
      {"kickstage -modaddr 0x01100000 -mem=1G@0x80000000 -noserial -wait -verify -maxmem=512 -presetmem=0xaa", {}},
      {"-wait", {}},  // the first word counts like any other
      {"-wiat kickstage", {"loader command line: the loader ignores the unknown option \"-wiat\" (did you mean \"-wait\"?)"}},
      {"kickstage -modaddr=0x100000 x-wait value", {}},
      {"kickstage -noserail",
       {"loader command line: the loader ignores the unknown option \"-noserail\" (did you mean \"-noserial\"?)"}},
      {"kickstage -wiat", {"loader command line: the loader ignores the unknown option \"-wiat\" (did you mean \"-wait\"?)"}},
      {"kickstage -verifyx",
       {"loader command line: the loader reads \"-verifyx\" as \"-verify\" (it compares only the start of an option)"}},
      {"kickstage -maxmem 512",
       {"loader command line: the loader ignores the unknown option \"-maxmem\" (did you mean \"-maxmem=\"?)"}},
      {"kickstage -memory=1G@0x80000000",
       {"loader command line: the loader ignores the unknown option \"-memory=1G@0x80000000\" (did you mean \"-mem=\"?)"}},
      {"kickstage -presetmen=1",
       {"loader command line: the loader ignores the unknown option \"-presetmen=1\" (did you mean \"-presetmem=\"?)"}},
      {"kickstage -quiet", {"loader command line: the loader ignores the unknown option \"-quiet\""}},
      {"kickstage -comport=1 -comspeed=115200",
       {"loader command line: the loader does not read \"-comport=1\": the console is the board's UART as the "
        "firmware set it up (see docs/loader-options.md)",
        "loader command line: the loader does not read \"-comspeed=115200\": the console is the board's UART as the "
        "firmware set it up (see docs/loader-options.md)"}},
      {"kickstage -modaddr0x100",
       {"loader command line: the loader reads \"-modaddr0x100\" as \"-modaddr\" with the value \"x100\" (it skips the "
        "one character behind \"-modaddr\"; write \"-modaddr=VALUE\" or \"-modaddr VALUE\")"}},
      {"kickstage -modaddr",
       {"loader command line: \"-modaddr\" has no value behind it: the loader does not use it as written (write "
        "\"-modaddr OFFSET\")"}},
      {"kickstage -maxmem=512 -maxmem=1024",
       {"loader command line: the loader does not read \"-maxmem=1024\": only the first \"-maxmem=\" counts "
        "(\"-maxmem=512\")"}},
      {"kickstage -mem=1G@0x80000000 -mem=1G@0xc0000000", {}},  // every -mem= counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(option_word_problems(c.line), c.warnings) << c.line;
}

// The size limit cuts RAM as the loader's region list does: in the order
// the "-mem=" regions are added, the one crossing the limit cut, later
// ones dropped; the fit check and the summary see what is left.
TEST(Loader_cmdline_settings, SizeLimitCutsRamInOrder) {
  kickstage::Loader_settings s =
      read_loader_cmdline("k -mem=1G@0xc0000000 -mem=1G@0x80000000 -mem=1G@0x100000000 -maxmem=1536");
  ASSERT_EQ(s.ram_in_effect.size(), 2u);
  EXPECT_EQ(s.ram_in_effect[0].first, 0xc0000000u);
  EXPECT_EQ(s.ram_in_effect[0].last, 0xffffffffu);
  EXPECT_EQ(s.ram_in_effect[1].first, 0x80000000u);
  EXPECT_EQ(s.ram_in_effect[1].last, 0x9fffffffu);
  EXPECT_TRUE(read_loader_cmdline("k -mem=1G@0x80000000 -maxmem=0x100").ram_in_effect.empty());
  // 2^44 MiB wraps to a limit of 0 bytes; 2^44 + 1 MiB to 1 MiB.
  EXPECT_EQ(read_loader_cmdline("k -maxmem=17592186044416").maxmem, 0u);
  EXPECT_EQ(read_loader_cmdline("k -maxmem=17592186044417").maxmem, 1u << 20);
}

// Overlapping regions and a 33rd region that joins no neighbour stop the
// loader; regions that touch are fine.
TEST(Loader_cmdline_settings, RamListStops) {
  EXPECT_EQ(read_loader_cmdline("k -mem=1G@0x80000000 -mem=1G@0xc0000000").ram_stop, "");
  EXPECT_EQ(read_loader_cmdline("k -mem=1G@0x80000000 -mem=4K@0xbffff000").ram_stop,
            "the \"-mem=\" regions [0x80000000, 0xbfffffff] 1 GiB and [0xbffff000, 0xbfffffff] 4 KiB overlap: the "
            "loader stops with \"region overlap\"");
  std::string line = "k";
  for (int i = 0; i < 32; ++i)
    line += " -mem=4K@" + std::to_string(0x80000000ull + i * 0x2000);
  EXPECT_EQ(read_loader_cmdline(line).ram_stop, "");
  EXPECT_EQ(read_loader_cmdline(line + " -mem=4K@0x80040000").ram_stop,
            "more than 32 \"-mem=\" regions that do not join: the loader stops with "
            "\"Kickstage: add_nolimitcheck: Region overflow\"");
  // A 33rd region that touches one of them still fits.
  EXPECT_EQ(read_loader_cmdline(line + " -mem=4K@0x80001000").ram_stop, "");
}

const std::string Pack = "pack -l loader.efi -o img.efi --kernel kern --root-pager pager --root-task task ";

// pack warns about the size limit, and its summary shows what it leaves.
TEST_F(Kickstage_tool, SizeLimitInTheFitCheck) {
  Tool_run none = run(Pack + "-c 'kickstage -mem=1G@0x80000000 -maxmem=0x100'");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err,
            "kickstage: warning: the size limit 0 bytes (\"-maxmem=\") leaves no RAM: the loader drops every "
            "\"-mem=\" region and stops with \"Not enough free memory to load binary\"\n");
  EXPECT_NE(none.out.find("  size limit:     0 bytes\n  RAM in effect:  none\n"), std::string::npos) << none.out;
  // 1 MiB of RAM from 0x80000000: the kernel at 0x80400000 no longer lies in it.
  Tool_run cut = run(Pack + "-c 'kickstage -mem=1G@0x80000000 -maxmem=1'");
  EXPECT_NE(cut.err.find("kernel kern: segment [0x80400000, 0x80401387] 5000 bytes lies outside the RAM of the loader "
                         "command line (as the size limit leaves it) and cannot be moved: the loader will stop"),
            std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("do not fit into the RAM of the loader command line (as the size limit leaves it) behind "
                         "the module address 0x81300000"),
            std::string::npos)
      << cut.err;
}

// Every option in effect shows in the summary, "-verify" included, in the
// loader's order.
TEST_F(Kickstage_tool, SummaryNamesEveryOptionInEffect) {
  Tool_run p = run(Pack + "--verify -c 'kickstage -mem=1G@0x80000000 -presetmem=1 -wait -noserial'");
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("  options:        -noserial -wait -verify -presetmem=0x1\n"), std::string::npos) << p.out;
  Tool_run l = run("list img.efi");
  EXPECT_NE(l.out.find("  options:        -noserial -wait -verify -presetmem=0x1\n"), std::string::npos) << l.out;
}

// --strict turns every warning into an error: status 3, nothing written;
// without warnings it packs as usual.
TEST_F(Kickstage_tool, StrictMakesWarningsErrors) {
  for (const char* flag : {"--strict", "--warnings-as-errors"}) {
    Tool_run r = run(Pack + flag + " -c 'kickstage -wiat -mem=1G@0x80000000'");
    EXPECT_EQ(r.status, 3) << flag;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kickstage: error: loader command line: the loader ignores the unknown option \"-wiat\" (did you mean "
              "\"-wait\"?)\n"
              "kickstage: error: 1 warning(s) with --strict; nothing written\n");
    EXPECT_EQ(strays(), std::vector<std::string>{}) << flag;
  }
  Tool_run fine = run(Pack + "--strict -c 'kickstage -mem=1G@0x80000000'");
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_TRUE(exists("img.efi"));
}

// pack without an output is a usage error; "-" is standard output, and
// the summary then goes to standard error.
TEST_F(Kickstage_tool, OutputToStandardOutput) {
  Tool_run none = run("pack -l loader.efi --kernel kern -c -mem=1G@0x80000000");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("kickstage: error: no output file given"), std::string::npos) << none.err;
  EXPECT_EQ(strays(), std::vector<std::string>{});

  ASSERT_EQ(run("pack -l loader.efi -o img.efi --kernel kern -M cfg -c -mem=1G@0x80000000").status, 0);
  std::string cmd = "pack -l loader.efi -o - --kernel kern -M cfg -c -mem=1G@0x80000000";
  Tool_run out = run(cmd);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, slurp(dir + "/img.efi"));
  EXPECT_NE(out.err.find("-: 2 module(s), "), std::string::npos) << out.err;
  // extract -o - writes the module's data alone.
  Tool_run x = run("extract img.efi cfg -o -");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, slurp(dir + "/cfg"));
}

}  // namespace
