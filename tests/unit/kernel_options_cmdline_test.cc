// Translating the kernel command line into the options record, and the
// "-utest_opts=" value into the KIP's placeholders.
#include <gtest/gtest.h>

#include <cstring>

#include "elf_builder.h"
#include "init_kip.h"
#include "isolate.h"
#include "kernel_options.h"

using host::End;
using host::run_isolated;

namespace {

// Runs command lines through apply_kernel_cmdline and apply_utest_opts and compares the memory
// they leave behind with tables of expected results. The first function turns options into flag
// bits, numbers and a string in one record; the second copies a value into strings kept inside a
// page. Record contents are checked in the test itself. Cases that look at console output run
// under run_isolated, which hands back what was printed together with the text given to
// child_report.
struct Cmdline_case {
  const char* cmdline = "";
  uint32_t flags = 0;
  // Members a case leaves out keep these zero defaults and are still compared, so an option that
  // wrote into another option's field would fail the case.
  uint32_t kmemsize = 0;
  uint32_t tbuf_entries = 0;
  uint32_t out_buf = 0;
  const char* jdb_cmd = "";
};

// Options count only behind a blank and are plain substrings; a value option
// needs a blank or "=" right behind its first occurrence.
TEST(KernelOptionsCmdline, Table) {
  // The later cases pin the number rules: "0x" is read as hex and a leading 0 as octal (010 gives
  // 8), and only the low 32 bits are kept, so 0x100000003 gives 3. Only the first occurrence of a
  // value option is looked at: in "-kmemsizeX -kmemsize=5" the X rules it out and the valid second
  // one is not tried.
  const Cmdline_case cases[] = {
      {.cmdline = "kernel -serial_esc", .flags = 0x2},
      {.cmdline = "-wait kernel"},
      {.cmdline = "kernel -waitforme", .flags = 0x1},
      {.cmdline = "kernel\t-wait"},
      {.cmdline = "k -wait -serial_esc -noserial -noscreen -esc -nojdb -nohlt -apic -loadcnt "
                  "-watchdog -irq0 -nosfn -jdb_never_stop",
       .flags = 0x1a7bf},
      {.cmdline = "k -escape", .flags = 0x10},
      {.cmdline = "k -kmemsize=65536", .flags = 0x20000, .kmemsize = 65536},
      {.cmdline = "k -kmemsize 0x10000", .flags = 0x20000, .kmemsize = 65536},
      {.cmdline = "k -kmemsize65536"},
      {.cmdline = "k -kmemsizeX -kmemsize=5"},
      {.cmdline = "k -kmemsize=7 -kmemsize=5", .flags = 0x20000, .kmemsize = 7},
      {.cmdline = "k -kmemsize=0x1ffffffff", .flags = 0x20000, .kmemsize = 0xffffffff},
      {.cmdline = "k -kmemsize=0x100000003", .flags = 0x20000, .kmemsize = 3},
      {.cmdline = "k -tbuf_entries=010", .flags = 0x40000, .tbuf_entries = 8},
      {.cmdline = "k -out_buf=-1", .flags = 0x80000, .out_buf = 0xffffffff},
      {.cmdline = "k -out_buf= 42", .flags = 0x80000, .out_buf = 42},
      {.cmdline = "k -out_buf=x", .flags = 0x80000, .out_buf = 0},
      {.cmdline = "k -jdb_cmd=abc def", .flags = 0x800000, .jdb_cmd = "abc"},
      {.cmdline = "k -jdb_cmd abc\tdef ghi", .flags = 0x800000, .jdb_cmd = "abc\tdef"},
      {.cmdline = "k -jdb_cmd=", .flags = 0x800000, .jdb_cmd = ""},
      {.cmdline = "k -jdb_cmdx=abc"},
      {.cmdline = "k -jdb_cmd_x -jdb_cmd=abc"},
  };
  for (const Cmdline_case& c : cases) {
    // A fresh record for each case, because the call only sets bits and would otherwise show those
    // of the case before.
    Kernel_options o{};
    memset(o.jdb_cmd, 0, sizeof o.jdb_cmd);
    apply_kernel_cmdline(c.cmdline, &o);
    EXPECT_EQ(kernel_options_flags(&o), c.flags) << c.cmdline << " " << hex(kernel_options_flags(&o));
    EXPECT_EQ(o.kmemsize, c.kmemsize) << c.cmdline;
    EXPECT_EQ(o.tbuf_entries, c.tbuf_entries) << c.cmdline;
    // The flag bit tells that the option was given, not that its number could be read:
    // "-out_buf=x" sets 0x80000 and stores 0.
    EXPECT_EQ(o.out_buf, c.out_buf) << c.cmdline;
    // A blank ends this value but a tab does not, so "abc\tdef ghi" is stored as "abc\tdef".
    EXPECT_STREQ(o.jdb_cmd, c.jdb_cmd) << c.cmdline;
  }
}

// Bits already set stay set, the flags word is little-endian, and fields of
// options that are absent keep their contents.
TEST(KernelOptionsCmdline, OnlyAddsToTheRecord) {
  Kernel_options o{};
  // The highest byte of the word, so the preset bit is 0x40000000; with 0x800000 for -jdb_cmd and
  // 0x20 for -nojdb the result is 0x40800020.
  reinterpret_cast<uint8_t*>(&o.flags)[3] = 0x40;
  o.kmemsize = 99;
  memset(o.jdb_cmd, 0x77, sizeof o.jdb_cmd);
  apply_kernel_cmdline("k -nojdb -jdb_cmd=ab", &o);
  EXPECT_EQ(kernel_options_flags(&o), 0x40800020u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&o.flags)[0], 0x20);
  EXPECT_EQ(o.kmemsize, 99u);
  EXPECT_STREQ(o.jdb_cmd, "ab");
  // "ab" and its zero byte take indexes 0 to 2; the rest of the field is not cleared.
  EXPECT_EQ(uint8_t(o.jdb_cmd[3]), 0x77);
}

// A long " -jdb_cmd" value keeps its first 127 characters and ends with a
// zero byte at the last byte of the field.
TEST(KernelOptionsCmdline, JdbCmdIsCutAt127) {
  std::string value(200, 'q');
  // Changing letters instead of one repeated character, so that a copy starting at the wrong place
  // shows up.
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = char('a' + i % 26);
  Kernel_options o{};
  // A nonzero fill, so the zero byte found at the end must have been written by the call.
  memset(&o, 0x55, sizeof o);
  apply_kernel_cmdline(("k -jdb_cmd=" + value).c_str(), &o);
  EXPECT_EQ(std::string(o.jdb_cmd, 127), value.substr(0, 127));
  // Offset 0xb3 in the record is index 127 of the field, right behind the 127 characters kept.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&o)[0xb3], 0);
  EXPECT_EQ(o.tbuf_entries, 0x55555555u);
}

// The moved console options are only warned about, once, wherever they are.
TEST(KernelOptionsCmdline, MovedComOptionsWarnOnce) {
  const std::string warning =
      "WARNING: Command line options -comport, -comspeed and -comirq\r\n"
      "         have been moved to kickstage and are shared between\r\n"
      "         Tembra and kickstage now. Please remove them from\r\n"
      "         your Tembra command line, they do not have an effect\r\n"
      "         there.\r\n";
  const struct {
    const char* cmdline;
    bool warns;
  } cases[] = {
      {"k -comport 1 -comspeed 115200 -comirq 3", true},
      {"k-comirq=3", true},
      {"k -comspeed", true},
      {"k -com port", false},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      Kernel_options o{};
      apply_kernel_cmdline(c.cmdline, &o);
      host::child_report(hex(kernel_options_flags(&o)));
    });
    // Comparing the whole console text also catches a repeated warning: the first case names all
    // three options and still expects one.
    EXPECT_EQ(r.console, c.warns ? warning : "") << c.cmdline;
    EXPECT_EQ(r.report, "0") << c.cmdline;
  }
}

struct Utest_case {
  const char* name = "";
  const char* cmdline = "";
  const char* strings = "";  // zero-separated, as in the page
  size_t strings_size = 0;
  const char* after = "";    // the strings after the fill, zeros shown as '|'
  bool warns = false;
};

// Takes a length because the strings hold zero bytes; with those replaced, the report can be
// compared as an ordinary C string.
std::string shown(const char* p, size_t n) {
  std::string s(p, n);
  for (char& ch : s)
    if (ch == 0)
      ch = '|';
  return s;
}

// The size comes from sizeof, so the argument must be a literal, not a pointer. It fills two
// neighbouring members and has to stand between .cmdline and .after to keep the declaration order.
#define STRINGS(s) .strings = s, .strings_size = sizeof s - 1

// The value overwrites the start of every "utest_opts=" placeholder behind
// the version string, never past the placeholder and without a zero byte.
TEST(KernelOptionsUtest, PlaceholderFill) {
  // In "every placeholder" the value xyz meets room for four characters and then for two: the
  // first becomes "xyz_", keeping its old tail, the second "xy", and that cut brings the warning.
  const Utest_case cases[] = {
      {.name = "shorter value", .cmdline = "k -utest_opts=abcde",
       STRINGS("Tembra\0utest_opts=ABCDEFGH\0\0"), .after = "Tembra|utest_opts=abcdeFGH||"},
      {.name = "longer value is truncated", .cmdline = "k -utest_opts=abcdefghijkl",
       STRINGS("Tembra\0utest_opts=ABCDEFGH\0\0"), .after = "Tembra|utest_opts=abcdefgh||",
       .warns = true},
      {.name = "every placeholder", .cmdline = "k -utest_opts=xyz -other",
       STRINGS("V\0utest_opts=____\0feature\0utest_opts=__\0\0"),
       .after = "V|utest_opts=xyz_|feature|utest_opts=xy||", .warns = true},
      {.name = "version string is skipped", .cmdline = "-utest_opts=xyz",
       STRINGS("utest_opts=____\0utest_opts=____\0\0"),
       .after = "utest_opts=____|utest_opts=xyz_||"},
      {.name = "value ends at white space", .cmdline = "k -utest_opts=ab\tcd",
       STRINGS("V\0utest_opts=____\0\0"), .after = "V|utest_opts=ab__||"},
      {.name = "not a whole word", .cmdline = "k x-utest_opts=ab",
       STRINGS("V\0utest_opts=____\0\0"), .after = "V|utest_opts=____||"},
      {.name = "list ends at the empty string", .cmdline = "k -utest_opts=ab",
       STRINGS("V\0\0utest_opts=____\0\0"), .after = "V||utest_opts=____||"},
  };
  for (const Utest_case& c : cases) {
    auto r = run_isolated([&] {
      alignas(16) static char page[4096];
      memset(page, 0, sizeof page);
      auto* kip = reinterpret_cast<uq_kernel_info_t*>(page);
      // The position counts in units of 16 bytes: 0x40 * 16 = 0x400, where the strings are copied
      // next.
      kip->strings_pos = 0x40;
      memcpy(page + 0x400, c.strings, c.strings_size);
      apply_utest_opts(c.cmdline, kip);
      host::child_report(shown(page + 0x400, c.strings_size));
    });
    EXPECT_EQ(r.report, c.after) << c.name;
    std::string warning =
        "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\r\n";
    EXPECT_EQ(r.console, c.warns ? warning : "") << c.name;
  }
}

}  // namespace
