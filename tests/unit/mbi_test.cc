// construct_mbi: the module info block for the root task, with the modules
// packed behind the module address and the internal modules at the end.
#include <gtest/gtest.h>

#include "phys.h"
#include "boot_modules.h"
#include "isolate.h"
#include "mbi.h"
#include "modules_image_builder.h"
#include "phys_mem.h"
#include "ram.h"
#include "phys_memory_test.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace modules_test;

namespace {

// RAM runs from 0x80000000 to 0x83ffffff, so the module data, the packing address 0x81300000 and
// the device tree range all lie inside it. The module header sits 64 KiB up, which leaves free
// pages below it for the block.
constexpr uint64_t Ram_base = 0x80000000;
constexpr uint64_t Ram_size = 64 << 20;
constexpr uint64_t Hdr = Ram_base + 0x10000;

class Mbi : public Phys_memory_test<Ram_base, Ram_size> {};

// An internal module with a fixed range. Its name serves as the command line in its record, and
// its start and end appear there unchanged, since internal modules are not packed with the image
// modules.
struct Test_internal final : Internal_module {
  Test_internal(const char* name, uint64_t start, uint64_t end) : Internal_module(name), s(start), e(end) {}
  void fill_record(Mbi_module& r) override {
    r.start = s;
    r.end = e;
    r.flags = 99;  // overwritten with 0
  }
  uint64_t s, e;
};

// Sets up the state that construct_mbi works on: the RAM entry that the block is allocated from,
// then the module header, then the provider's reservations, which need that header in place. With
// reserve false nothing but construct_mbi itself can report a bad module.
Boot_modules_image_mode& boot_with(const std::vector<Test_module>& mods, bool reserve = true) {
  static Boot_modules_image_mode provider;
  init_region_lists(~0ull);
  ram.add(Region::start_size(Ram_base, Ram_size, ram_name, Region::Ram));
  write_modinfo(Hdr, mods);
  boot_image_at(Ram_base, Hdr);
  if (reserve)
    provider.reserve_regions();
  return provider;
}

// "flags start end +cmdline-offset 'cmdline'" per record.
std::string records(const uqutil_uqmod_info* mbi) {
  char b[160];
  // The pointers in the block are physical addresses. Printing them relative to the block's start
  // shows the layout directly, and phys_to is needed before any of them can be read.
  snprintf(b, sizeof b, "at %lx ptr +%lx count %u\n", (unsigned long)loader_to_phys(mbi),
           (unsigned long)(mbi->mods_ptr - loader_to_phys(mbi)), mbi->mods_count);
  std::string out = b;
  const auto* r = phys_to<const Mbi_module>(mbi->mods_ptr);
  for (unsigned i = 0; i < mbi->mods_count; ++i) {
    snprintf(b, sizeof b, "%lu %lx %lx +%lx '%s'\n", (unsigned long)r[i].flags, (unsigned long)r[i].start,
             (unsigned long)r[i].end, (unsigned long)(r[i].cmdline - loader_to_phys(mbi)),
             phys_to<const char>(r[i].cmdline));
    out += b;
  }
  return out;
}

// Kinds 1-3 first in entry order, then kinds 0 and 4-7 in entry order, then
// the internal modules in list order with flags 0. The data are packed in
// address order, whatever the kinds.
TEST_F(Mbi, RecordsInTheirOrder) {
  auto r = run_isolated([] {
    // The kinds are deliberately out of order. Kinds 1-3 are gathered but not sorted, so "task"
    // (3) comes before "kern" (1) in the records. Entries without a command line get their name
    // instead.
    Boot_modules_image_mode& p = boot_with({
        {.kind = 0, .name = "other", .cmdline = "other 1234567", .data = 0x82000000, .size = 0x10},
        {.kind = 3, .name = "task", .data = 0x82001000, .size = 0x20},
        {.kind = 1, .name = "kern", .cmdline = "kern -v", .data = 0x82002000, .size = 0x30},
        {.kind = 5, .name = "five", .data = 0x82003000, .size = 0x40},
        {.kind = 2, .name = "pager", .data = 0x82004000, .size = 0x50},
    });
    static Test_internal a("a", 0x1000, 0x2000), fdt(".fdt", 0x83000000, 0x83000100);
    Internal_module_list list;
    // The expected records list ".fdt" before "a", so the list runs from the module added last to
    // the one added first.
    list.add(&a);
    list.add(&fdt);
    // Each module here starts on the next page from 0x81300000 in order of its old address:
    // "other" 0x81300000, "task" 0x81301000, "kern" 0x81302000, "five" 0x81303000, "pager"
    // 0x81304000. So "other" is first in memory but fourth in the records. Record ends are
    // exclusive.
    uqutil_uqmod_info* mbi = p.construct_mbi(0x81300000, list);
    char b[96];
    const auto* z = reinterpret_cast<const uint8_t*>(mbi);
    bool zero = true;
    // Checks bytes 0x00-0x0f and 0x1c-0x2b of the 48-byte head. The count and the record pointer
    // are not zero here, so neither may move into these ranges.
    for (unsigned i = 0; i < 16; ++i)
      zero &= z[i] == 0 && z[0x1C + i] == 0;
    snprintf(b, sizeof b, "zero %d\n", zero);
    host::child_report(records(mbi) + b);
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  // 48 + 7 * 32 = 0x110; slots: "kern -v" 8, "pager" 8, "task" 8, "other 1234567" 16, "five" 8, ".fdt" 8.
  EXPECT_EQ(r.report,
            "at 80000000 ptr +30 count 7\n"
            "3 81301000 81301020 +110 'task'\n"
            "1 81302000 81302030 +118 'kern -v'\n"
            "2 81304000 81304050 +120 'pager'\n"
            "0 81300000 81300010 +128 'other 1234567'\n"
            "5 81303000 81303040 +138 'five'\n"
            "0 83000000 83000100 +140 '.fdt'\n"
            "0 1000 2000 +148 'a'\n"
            "zero 1\n");
}

// Seven image modules and the device tree: 8 records, strings from 304 on;
// a 7-character command line takes 8 bytes, an 8-character one 16.
TEST_F(Mbi, StringSlotsAndSizes) {
  auto r = run_isolated([] {
    std::vector<Test_module> mods;
    // Strings start at 48 + 8 * 32 = 304. "k234567" and its zero byte fill 8 bytes, so the next
    // slot is 312; "p2345678" needs 9, rounded up to 16, so the third is 328.
    const char* lines[] = {"k234567", "p2345678", "t", "m4", "m5", "m6", "m7"};
    // Kinds 1, 2, 3 and then 0 keep the records in entry order, so the offsets can be read off
    // against the lines above.
    for (unsigned i = 0; i < 7; ++i)
      mods.push_back({.kind = i < 3 ? i + 1 : 0, .name = lines[i], .data = 0x82000000 + 0x1000 * i, .size = 8});
    Boot_modules_image_mode& p = boot_with(mods);
    // An empty range is accepted for an internal module, while an image module of size zero stops
    // the boot.
    static Test_internal fdt(".fdt", 0, 0);
    Internal_module_list list;
    list.add(&fdt);
    uqutil_uqmod_info* mbi = p.construct_mbi(0x81300000, list);
    const auto* rec = phys_to<const Mbi_module>(mbi->mods_ptr);
    std::string out;
    for (unsigned i = 0; i < mbi->mods_count; ++i)
      out += std::to_string(rec[i].cmdline - loader_to_phys(mbi)) + " ";
    host::child_report(out);
  });
  EXPECT_EQ(r.report, "304 312 328 336 344 352 360 368 ");
}

// The block is the lowest free page run, reserved as ".mbi_rt" (Root, 7);
// the packed modules end up as one merged ".Module" region (Root, 7).
TEST_F(Mbi, BlockAndModulesAreReserved) {
  auto r = run_isolated([] {
    // The first module fills 0x81300000 to 0x813017ff and the second starts on the next page,
    // 0x81302000. The one merged region also covers the unused rest of the first module's last
    // page.
    Boot_modules_image_mode& p = boot_with({{.kind = 1, .data = 0x82000000, .size = 0x1800},
                                           {.kind = 2, .data = 0x82002000, .size = 0x10}});
    // Takes the three lowest pages, so the block has to move up to 0x80003000.
    regions.add(Region(Ram_base, Ram_base + 0x2fff, ".low", Region::Arch));
    Internal_module_list list;
    p.construct_mbi(0x81300000, list);
    std::string out;
    char b[96];
    // The expected list has no entry at 0x82000000 or 0x82002000: after the move the modules' old
    // places are no longer reserved.
    for (const Region* g = regions.begin(); g != regions.end(); ++g) {
      snprintf(b, sizeof b, "[%lx,%lx] %s %d %u%s;", (unsigned long)g->begin(), (unsigned long)g->end(),
               g->name(), int(g->type()), unsigned(g->sub_type()), g->desc_flag() ? " desc" : "");
      out += b;
    }
    host::child_report(out);
  });
  EXPECT_EQ(r.report,
            "[80000000,80002fff] .low 5 0;[80003000,80003fff] .mbi_rt 4 7;[80010000,80010195] .modinfo 3 0;"
            "[81300000,8130200f] .Module 4 7;");
}

TEST_F(Mbi, NoMemoryForTheBlock) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with({{.kind = 1, .data = 0x82000000, .size = 0x10}});
    // Together with the next entry this leaves only the header's own page, which ".modinfo"
    // already occupies in part, so no whole page is free.
    regions.add(Region(Ram_base, Hdr - 1, ".low", Region::Arch));
    regions.add(Region(Hdr + 0x1000, Ram_base + Ram_size - 1, ".high", Region::Arch), true);
    Internal_module_list list;
    p.construct_mbi(0x81300000, list);
  });
  EXPECT_EQ(r.end, End::Halted);
  // One record and a short string need far less than a page; the size asked for is rounded up to
  // 4096.
  EXPECT_EQ(r.console, crlf("fatal: could not allocate MBI memory: 4096 bytes\n\n") + Reboot_prompt);
}

TEST_F(Mbi, EmptyModuleStopsBeforeAnyMove) {
  auto r = run_isolated([] {
    // Modules are numbered from 0 in the message, so the second entry is "Module 1". The valid
    // first entry shows that one good module is not enough to go on.
    Boot_modules_image_mode& p = boot_with({{.kind = 1, .data = 0x82000000, .size = 0x10},
                                           {.kind = 0, .name = "nil", .data = 0x82001000, .size = 0}},
                                          false);
    Internal_module_list list;
    p.construct_mbi(0x81300000, list);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, crlf("Module 1 'nil' empty, modules must not have zero size.\n") + Reboot_prompt);
}

TEST_F(Mbi, NoModuleAtAllFailsTheAssertion) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with({});
    Internal_module_list list;
    p.construct_mbi(0x81300000, list);
  });
  EXPECT_EQ(r.end, End::Halted);
  // The whole assertion text is compared, including its position, the function signature and the
  // condition, so changing any of these in construct_mbi needs the same change here.
  EXPECT_EQ(r.console,
            crlf("src/boot_modules:750: virtual uqutil_uqmod_info* Boot_modules_image_mode::construct_mbi("
                 "long unsigned int, const Internal_module_list&): Assertion `mod_count >= 1' failed.\n"
                 "Assertion\n") +
                Reboot_prompt);
}

}  // namespace
