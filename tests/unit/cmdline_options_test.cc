// What each loader option sets, with the odd inputs each one can meet.
#include <gtest/gtest.h>

#include <string>

#include "cmdline.h"
#include "isolate.h"
#include "ram.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// An empty line and a null pointer are valid inputs to each reader called below; all three entries
// must give the same defaults.
const char* const flag_lines[] = {"kickstage", "", nullptr};

// A line with only the loader's name, an empty one or none sets nothing.
TEST(Cmdline, DefaultsWithoutOptions) {
  for (const char* line : flag_lines) {
    // The readers run in a child, and their results come back as one string, so a single
    // comparison covers them together with the console output.
    auto r = run_isolated([&] {
      init_region_lists(~0ull);
      // 0x55 marks the byte as untouched: it must come back as 85, which shows that read_presetmem
      // leaves its output alone when the option is absent.
      uq_uint8_t fill = 0x55;
      bool preset = read_presetmem(line, &fill);
      host::child_report(std::to_string(option_noserial(line)) + std::to_string(option_wait(line)) +
                         std::to_string(option_verify(line)) +
                         " " + std::to_string(read_maxmem(line)) + " " +
                         std::to_string(add_mem_options(line)) + " " +
                         std::to_string(read_modaddr(line)) + " " + std::to_string(preset) + " " +
                         std::to_string(fill) + " " + std::to_string(ram.count()));
    });
    EXPECT_EQ(r.console, "");
    // The fields follow the order of the report: three flags, the memory limit, whether add was
    // reached, the module address, the preset request, the fill byte and the RAM count.
    // 18446744073709551615 is 2^64 - 1, the limit when no "-maxmem=" is given.
    EXPECT_EQ(r.report, "000 18446744073709551615 0 " + std::to_string(0x81300000) + " 0 85 0");
  }
}

struct Flag_case {
  const char* line;
  bool noserial, wait, verify;
};

// An option counts at the start of the line or behind a blank or tab, and only its beginning has
// to match. So "-noserialx" sets noserial, while "x-wait" and "--verify" set nothing. In
// "-wait-noserial" the first option is at the line start and counts; the second is glued to it and
// does not. A rejected occurrence does not end the search, as "x-wait -wait" shows.
const Flag_case flag_cases[] = {
    {.line = "kickstage -noserial", .noserial = true, .wait = false, .verify = false},
    {.line = "kickstage -noserialx -waitforit", .noserial = true, .wait = true, .verify = false},
    {.line = "kickstage x-wait", .noserial = false, .wait = false, .verify = false},
    {.line = "kickstage x-wait -wait", .noserial = false, .wait = true, .verify = false},
    {.line = "-wait-noserial", .noserial = false, .wait = true, .verify = false},
    {.line = "kickstage -modaddr 0x01100000 -verify", .noserial = false, .wait = false, .verify = true},
    {.line = "kickstage\t-verify -wait", .noserial = false, .wait = true, .verify = true},
    {.line = "kickstage x-verify --verify", .noserial = false, .wait = false, .verify = false},
};

// Each line goes through all three readers, so a case also shows that one option does not switch
// on another.
TEST(Cmdline, PresenceOptions) {
  for (const Flag_case& c : flag_cases) {
    EXPECT_EQ(option_noserial(c.line), c.noserial) << c.line;
    EXPECT_EQ(option_wait(c.line), c.wait) << c.line;
    EXPECT_EQ(option_verify(c.line), c.verify) << c.line;
  }
}

// "-measure-strict" is a "-measure" too; "-measure" alone is not strict.
TEST(Cmdline, MeasureOptions) {
  // The strict option implies the plain one because a match needs only the option's beginning. The
  // last line holds both names behind a wrong character, so neither may count.
  struct {
    const char* line;
    bool measure, strict;
  } cases[] = {
      {"kickstage", false, false},
      {"kickstage -measure", true, false},
      {"kickstage -measure-strict", true, true},
      {"kickstage\t-verify -measure-strict -wait", true, true},
      {"kickstage x-measure --measure-strict", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option_measure(c.line), c.measure) << c.line;
    EXPECT_EQ(option_measure_strict(c.line), c.strict) << c.line;
  }
}

// The limit is in bytes. ~0 means that no option was found, which differs from 0, the result of an
// option without a usable number.
struct Maxmem_case {
  const char* line;
  uint64_t limit;
};

// The number is decimal and is shifted left by 20: 512 gives 0x20000000 bytes. "010" is therefore
// ten, not octal eight. With two options the first one wins.
const Maxmem_case maxmem_cases[] = {
    {.line = "k -maxmem=512", .limit = 512ull << 20},
    // Base 10 reads only the leading zero.
    {.line = "k -maxmem=0x100", .limit = 0},
    {.line = "k -maxmem=", .limit = 0},
    {.line = "k -maxmem=010", .limit = 10ull << 20},
    {.line = "k -maxmem=17592186044416", .limit = 0},  // 2^44 MiB wraps to 0
    {.line = "k -maxmem=1 -maxmem=2", .limit = 1ull << 20},
    {.line = "k x-maxmem=1", .limit = ~0ull},
};

TEST(Cmdline, MaxmemInMebibytes) {
  for (const Maxmem_case& c : maxmem_cases)
    EXPECT_EQ(read_maxmem(c.line), c.limit) << c.line;
}

// reached_add is the return value of add_mem_options, and ram is the list left afterwards, in
// address order. The two are separate because a range can reach the list and still be refused
// there.
struct Mem_case {
  const char* line;
  bool reached_add;
  std::vector<Range> ram;
  // The default expects a silent run, so only a case with a warning names its text, written with
  // plain "\n".
  const char* console = "";
};

// The form is size@start, and the stored end is inclusive: 256M at 0x80000000 ends at 0x80000000 +
// 0x10000000 - 1 = 0x8fffffff. A missing or zero size drops the option, but an empty start after
// "@" reads as 0. A size of all ones is dropped even at start 0. 1M at 0xfffffffffff00000 ends
// exactly on the last address and is kept.
const Mem_case mem_cases[] = {
    {.line = "k -mem=256M@0x80000000", .reached_add = true, .ram = {{0x80000000, 0x8fffffff}}},
    {.line = "k -mem=0x10000000@2G", .reached_add = true, .ram = {{0x80000000, 0x8fffffff}}},
    {.line = "k -mem=256m@0x80000000", .reached_add = false, .ram = {}},
    {.line = "k -mem=256M", .reached_add = false, .ram = {}},
    {.line = "k -mem=256M@", .reached_add = true, .ram = {{0, 0xfffffff}}},
    {.line = "k -mem=0@0x80000000", .reached_add = false, .ram = {}},
    {.line = "k -mem=@0x80000000", .reached_add = false, .ram = {}},
    {.line = "k -mem=0xffffffffffffffff@0", .reached_add = false, .ram = {}},
    {.line = "k -mem=1M@0xffffffffffffffff", .reached_add = false, .ram = {}},
    {.line = "k -mem=1M @0", .reached_add = false, .ram = {}},
    // A range running past the top of the address space is ignored.
    {.line = "k -mem=2M@0xfffffffffff00000", .reached_add = false, .ram = {}},
    {.line = "k -mem=1M@0xfffffffffff00000", .reached_add = true,
     .ram = {{0xfffffffffff00000, ~0ull}}},
    {.line = "k -mem=1G@0xC0000000 -mem=1G@0x80000000",
     .reached_add = true,
     .ram = {{0x80000000, 0xbfffffff}, {0xc0000000, 0xffffffff}}},
    // An occurrence right behind the previous "-mem=" counts without a blank.
    {.line = "k -mem=-mem=4K@0x1000", .reached_add = true, .ram = {{0x1000, 0x1fff}}},
    {.line = "k -mem=4K@0x1000-mem=4K@0x3000", .reached_add = true, .ram = {{0x1000, 0x1fff}}},
    {.line = "k -mem=4K@0x1000 x-mem=4K@0x3000 -mem=4k@8k", .reached_add = true,
     .ram = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    // What add refuses still counts as having reached it.
    {.line = "k -mem=1@0", .reached_add = true, .ram = {},
     .console = "  WARNING: trying to add invalid region to RAM list.\n"},
    {.line = "k -mem=1@1", .reached_add = true, .ram = {{1, 1}}},
};

TEST(Cmdline, MemOptionsAddRam) {
  for (const Mem_case& c : mem_cases) {
    auto r = run_isolated([&] {
      // The lists are set up before any option is added. ~0 is also what read_maxmem returns
      // without a limit.
      init_region_lists(~0ull);
      bool reached = add_mem_options(c.line);
      // A region with the wrong name, type, subtype or flag puts "bad kind " in front of the
      // report, so the comparison below fails even if the addresses are right.
      for (const Region* m = ram.begin(); m != ram.end(); ++m)
        if (m->name() != ram_name || m->type() != Region::Ram || m->sub_type() != 0 ||
            m->desc_flag())
          host::child_report("bad kind ");
      host::child_report(std::to_string(reached) + " " + to_string(ranges(ram)));
    });
    EXPECT_EQ(r.end, End::Returned) << c.line;
    // The console sends "\n" as "\r\n", so the expected text is converted the same way.
    EXPECT_EQ(r.console, crlf(c.console)) << c.line;
    EXPECT_EQ(r.report, std::to_string(c.reached_add) + " " + to_string(c.ram)) << c.line;
  }
}

// Two "-mem=" ranges that overlap stop the boot with the list's report.
TEST(Cmdline, OverlappingMemOptionsStop) {
  // The first range covers 0x80000000 to 0xbfffffff, and 0x90000000 lies inside it. Options are
  // added in line order, so the list printed in the report already holds the first range but not
  // the second.
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    add_mem_options("k -mem=1G@0x80000000 -mem=4K@0x90000000");
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console,
            crlf("  New region for list RAM:\t    [ 90000000,  90000fff] {     1000} Ram    ram\n"
                 "  overlaps with:         \t    [ 80000000,  bfffffff] { 40000000} Ram    ram\n"
                 "Regions of list 'RAM'\n"
                 "    [ 80000000,  bfffffff] { 40000000} Ram    ram\n"
                 "region overlap\n") +
                Reboot_prompt);
}

// mod_addr is expected twice, as the return value and in the global of that name. aligned is that
// address raised to the next 4 KiB boundary, or unchanged if it is already on one.
struct Modaddr_case {
  const char* line;
  uint64_t mod_addr;
  uint64_t aligned;
};

// The value is added to 0x80200000: 0x1234 gives 0x80201234, which aligns up to 0x80202000. The
// base follows the prefix, so "X10" is decimal ten and gives 0x8020000a. An empty value counts as
// offset 0. The largest accepted offset here, 0xFFFFFFFF7FDFF000, lands on the start of the last
// page, which needs no rounding.
const Modaddr_case modaddr_cases[] = {
    {.line = "kickstage -modaddr 0x01100000", .mod_addr = 0x81300000, .aligned = 0x81300000},
    {.line = "k -modaddr=0x100000", .mod_addr = 0x80300000, .aligned = 0x80300000},
    {.line = "k -modaddr 0x100000", .mod_addr = 0x80300000, .aligned = 0x80300000},
    {.line = "k -modaddr=0x1234", .mod_addr = 0x80201234, .aligned = 0x80202000},
    // The separator is skipped whatever it is.
    {.line = "k -modaddrX10", .mod_addr = 0x8020000a, .aligned = 0x80201000},
    {.line = "k -modaddr=", .mod_addr = 0x80200000, .aligned = 0x80200000},
    {.line = "k -modaddr= 0x10", .mod_addr = 0x80200010, .aligned = 0x80201000},
    // At the very end there is no value: the option is ignored.
    {.line = "k -modaddr", .mod_addr = 0x81300000, .aligned = 0x81300000},
    {.line = "k -modaddr ", .mod_addr = 0x80200000, .aligned = 0x80200000},
    {.line = "k -modaddr=-0", .mod_addr = 0x80200000, .aligned = 0x80200000},
    {.line = "k -modaddr=0xFFFFFFFF7FDFF000", .mod_addr = 0xfffffffffffff000,
     .aligned = 0xfffffffffffff000},
    {.line = "k x-modaddr=0x100000", .mod_addr = 0x81300000, .aligned = 0x81300000},
};

TEST(Cmdline, ModaddrIsAnOffsetFromRamStart) {
  for (const Modaddr_case& c : modaddr_cases) {
    auto r = run_isolated([&] {
      // The call has its own statement because the operands of the string below have no fixed
      // order of evaluation, and the global must be read after the call has set it.
      uint64_t got = read_modaddr(c.line);
      host::child_report(std::to_string(got) + " " + std::to_string(mod_addr) + " " +
                         std::to_string(align_mod_addr(got)));
    });
    EXPECT_EQ(r.end, End::Returned) << c.line;
    EXPECT_EQ(r.report, std::to_string(c.mod_addr) + " " + std::to_string(c.mod_addr) + " " +
                            std::to_string(c.aligned))
        << c.line;
  }
}

// shown is the parsed offset in hex as the message prints it, before the base is added.
struct Bogus_case {
  const char* line;
  const char* shown;
};

// 0xFFFFFFFF7FDFF001 plus 0x80200000 is 0xfffffffffffff001, which still fits 64 bits, but the next
// page boundary would be 2^64. A minus sign wraps the number, so -0x1000 becomes fffffffffffff000,
// and a number too large for 64 bits is held at all ones.
const Bogus_case bogus_cases[] = {
    {.line = "k -modaddr=0xFFFFFFFF7FDFFFFF", .shown = "ffffffff7fdfffff"},
    {.line = "k -modaddr=0xFFFFFFFF7FDFFFFE", .shown = "ffffffff7fdffffe"},
    // Would raise past the top when aligned to a page.
    {.line = "k -modaddr=0xFFFFFFFF7FDFF001", .shown = "ffffffff7fdff001"},
    {.line = "k -modaddr=-1", .shown = "ffffffffffffffff"},
    {.line = "k -modaddr=-0x1000", .shown = "fffffffffffff000"},
    {.line = "k -modaddr=99999999999999999999", .shown = "ffffffffffffffff"},
};

TEST(Cmdline, BogusModaddrStops) {
  for (const Bogus_case& c : bogus_cases) {
    // Nothing is reported from the child because the call must not return; the way it ended and
    // the console text are the evidence.
    auto r = run_isolated([&] { read_modaddr(c.line); });
    EXPECT_EQ(r.end, End::Halted) << c.line;
    // The message has a blank after "-modaddr" although these lines use "=".
    EXPECT_EQ(r.console, std::string("Bogus '-modaddr 0x") + c.shown + "' parameter\r\n\r\n" +
                             Reboot_prompt)
        << c.line;
  }
}

struct Preset_case {
  const char* line;
  bool preset;
  unsigned fill;
};

// Only the low byte of the value is kept: 0x1AB gives 0xab and -1 gives 0xff. The prefix selects
// the base, so 0377 is octal 255, unlike "-maxmem=". Text without digits still requests the
// preset, with fill 0. Without the "=" there is no request.
const Preset_case preset_cases[] = {
    {.line = "k -presetmem=0xAA", .preset = true, .fill = 0xaa},
    {.line = "k -presetmem=0x1AB", .preset = true, .fill = 0xab},
    {.line = "k -presetmem=", .preset = true, .fill = 0},
    {.line = "k -presetmem=zz", .preset = true, .fill = 0},
    {.line = "k -presetmem=-1", .preset = true, .fill = 0xff},
    {.line = "k -presetmem=0377", .preset = true, .fill = 0xff},
    {.line = "k -presetmem", .preset = false, .fill = 0x55},
    {.line = "k x-presetmem=1", .preset = false, .fill = 0x55},
};

TEST(Cmdline, PresetmemRequestAndFill) {
  for (const Preset_case& c : preset_cases) {
    // The marker is set again for each case, so a byte left by an earlier line cannot pass for an
    // untouched one.
    uq_uint8_t fill = 0x55;
    EXPECT_EQ(read_presetmem(c.line, &fill), c.preset) << c.line;
    EXPECT_EQ(fill, c.fill) << c.line;
  }
}

}  // namespace
