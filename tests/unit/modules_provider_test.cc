// The module provider over the image's entries: counting, views, lookup by
// kind and node, reservation, and the module sorter.
#include <gtest/gtest.h>

#include "boot_modules.h"
#include "isolate.h"
#include "modules_image_builder.h"
#include "phys_mem.h"
#include "ram.h"
#include "phys_memory_test.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace modules_test;

namespace {

// The expected strings below spell out addresses that follow from these values, such as 80100000
// for Ram_base + 0x100000, so changing either constant breaks them.
constexpr uint64_t Ram_base = 0x80000000;
// The tests put module data at Ram_base + 0x100000 and above, which leaves 0xF0000 bytes for the
// module information. The largest case, 257 entries, takes 56 + 257 * 96 + 10 + 257 * 74 = 43812
// bytes and stays clear of the data.
constexpr uint64_t Hdr = Ram_base + 0x10000;

class Modules_provider : public Phys_memory_test<Ram_base, 64 << 20> {};

// Prints the region list in list order, so a test pins order, bounds, type and sub-type in one
// comparison. The end is inclusive: a one-byte module shows the same address twice. "same-name"
// compares the name pointer with module_region_name, not the text, because a region with an equal
// but separate string would not count as a module region.
std::string regions_text() {
  std::string out;
  char b[160];
  for (const Region* r = regions.begin(); r != regions.end(); ++r) {
    snprintf(b, sizeof b, "[%lx,%lx] %s %d %u %s;", (unsigned long)r->begin(), (unsigned long)r->end(),
             r->name() ? r->name() : "(null)", int(r->type()), unsigned(r->sub_type()),
             r->name() == module_region_name ? "same-name" : "");
    out += b;
  }
  return out;
}

TEST_F(Modules_provider, CountsAndViewsEntries) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, {{.kind = 1, .name = "kern", .cmdline = "kern -v", .data = Ram_base + 0x100000, .size = 0x123},
                        {.kind = 0, .name = "cfg", .data = Ram_base + 0x101000, .size = 7,
                         .attr_block = attrs({{"nodes", "1"}})}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    char b[256];
    Module_view v0 = p.module_at(0, true), v1 = p.module_at(1, false);
    // View ends are exclusive: 0x80100000 + 0x123 gives 80100123. attrs is null without a block;
    // otherwise it points behind the "ATTR" mark at 0x80, key length and value length, so the key
    // starts three bytes on. The temporary string lives until snprintf returns, which keeps its
    // c_str() valid.
    snprintf(b, sizeof b, "%u|%lx %lx %s %d|%lx %lx %s %s", p.module_count(), (unsigned long)v0.start,
             (unsigned long)v0.end, v0.name, v0.attrs != nullptr, (unsigned long)v1.start,
             (unsigned long)v1.end, v1.name,
             v1.attrs ? std::string(reinterpret_cast<const char*>(v1.attrs) + 3, 5).c_str() : "-");
    host::child_report(b);
  });
  EXPECT_EQ(r.report, "2|80100000 80100123 kern 0|80101000 80101007 cfg nodes");
}

TEST_F(Modules_provider, FindsTheFirstEntryOfAKindServingTheNode) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, {{.kind = 4, .name = "k4", .data = Ram_base + 0x100000, .size = 1},
                        {.kind = 3, .name = "task1", .data = Ram_base + 0x101000, .size = 1,
                         .attr_block = attrs({{"nodes", "1"}})},
                        {.kind = 1, .name = "kern", .data = Ram_base + 0x102000, .size = 1},
                        {.kind = 3, .name = "task0", .data = Ram_base + 0x103000, .size = 1},
                        {.kind = 1, .name = "kern2", .data = Ram_base + 0x104000, .size = 1},
                        {.kind = 0xC, .name = "k12", .data = Ram_base + 0x105000, .size = 1}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    char b[128];
    // Kind 1 gives entry 2, not the later entry 4. Kind 3 gives entry 3 for node 0, because entry
    // 1 names only node 1; for node 1 both would do and the earlier entry 1 wins. A kind without
    // an entry gives -1.
    snprintf(b, sizeof b, "%d %d %d %d %d %d %d", p.find_module_of_kind(1, 0), p.find_module_of_kind(3, 0),
             p.find_module_of_kind(3, 1), p.find_module_of_kind(2, 0), p.find_module_of_kind(4, 0),
             p.find_module_of_kind(0, 0), p.find_module_of_kind(5, 0));
    host::child_report(b);
  });
  // kind 4 is entry 0; flags 0xC is kind 4 too; no entry has kind 0 or 2 or 5.
  EXPECT_EQ(r.report, "2 3 1 -1 0 -1 -1");
}

// The whole module information up to the end mark is reserved, then every
// module as a "Boot" region with its index as sub-type, one-byte modules
// included.
TEST_F(Modules_provider, ReservesModuleInformationAndData) {
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    // The block of "c" comes last and takes 4 + 3 + 5 + 1 + 1 = 14 bytes: mark, lengths, key,
    // value, end byte. The returned end lies behind it, so the region must reach end - 1. Modules
    // "a" and "b" touch at 0x80102000 and must still stay two regions.
    uint64_t end = write_modinfo(Hdr, {{.name = "a", .data = Ram_base + 0x100000, .size = 0x2000},
                                       {.name = "b", .data = Ram_base + 0x102000, .size = 1},
                                       {.name = "c", .data = Ram_base + 0x103000, .size = 0x14E,
                                        .attr_block = attrs({{"reloc", "y"}})}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    p.reserve_regions();
    char b[64];
    snprintf(b, sizeof b, "end %lx|", (unsigned long)end);
    host::child_report(b + regions_text());
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.console, "");
  // header 56 + 3 entries + strings "kickstage", 3 x (name, name, two digests), one block.
  uint64_t end = Hdr + 56 + 3 * 96 + 10 + 3 * (2 + 2 + 33 + 33) + 14;
  char expect[512];
  snprintf(expect, sizeof expect,
           "end %lx|[%lx,%lx] .modinfo 3 0 ;[80100000,80101fff] .Module 3 0 same-name;"
           "[80102000,80102000] .Module 3 1 same-name;[80103000,8010314d] .Module 3 2 same-name;",
           (unsigned long)end, (unsigned long)Hdr, (unsigned long)end - 1);
  EXPECT_EQ(r.report, expect);
}

TEST_F(Modules_provider, EmptyModuleStopsTheReservation) {
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    // The valid module in front makes the failing index 1, so the message proves that the index
    // and name belong to the empty entry and not to the first one.
    write_modinfo(Hdr, {{.name = "a", .data = Ram_base + 0x100000, .size = 0x20},
                        {.name = "hollow", .data = Ram_base + 0x102000, .size = 0}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    p.reserve_regions();
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, crlf("Module 1 'hollow' empty, modules must not have zero size.\n") +
                           Reboot_prompt);
}

TEST_F(Modules_provider, OverlappingModulesStopTheReservation) {
  auto r = run_isolated([] {
    init_region_lists(~0ull);
    // "a" covers 80100000-80101fff and "b" starts at 80101000, so they share one page. Filling "b"
    // overwrites half of the pattern of "a", which does not matter because only the reservation is
    // checked.
    write_modinfo(Hdr, {{.name = "a", .data = Ram_base + 0x100000, .size = 0x2000},
                        {.name = "b", .data = Ram_base + 0x101000, .size = 0x2000}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    p.reserve_regions();
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_NE(r.console.find("region overlap\r\n"), std::string::npos) << r.console;
}

// Sorted by present start; equal starts keep their insertion order.
TEST_F(Modules_provider, SorterOrdersByStart) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, {{.data = Ram_base + 0x300000, .size = 1, .write_data = false},
                        {.data = Ram_base + 0x100000, .size = 1, .write_data = false},
                        {.data = Ram_base + 0x200000, .size = 1, .write_data = false},
                        {.data = Ram_base + 0x100000, .size = 1, .write_data = false},
                        {.data = Ram_base + 0x400000, .size = 1, .write_data = false}});
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    // Nothing clears module_sorter here: the expected list holds only if it starts out empty. It
    // stores indices, so the starts 3, 1, 2, 1, 4 (times 0x100000) come out as 1 3 2 0 4, with
    // entry 1 ahead of its equal, entry 3.
    for (uint16_t i = 0; i < 5; ++i)
      module_sorter.insert(p, i);
    std::string out;
    for (const uint16_t* s = module_sorter.begin(); s != module_sorter.end(); ++s)
      out += std::to_string(*s) + " ";
    host::child_report(out);
  });
  EXPECT_EQ(r.report, "1 3 2 0 4 ");
}

TEST_F(Modules_provider, SorterStopsAtThe257thModule) {
  auto r = run_isolated([] {
    // The starts fall as the index rises, from 0x80200000 for entry 0 to 0x80100000 for entry 256,
    // so each insertion belongs in front of all the stored ones.
    std::vector<Test_module> mods(257);
    for (unsigned i = 0; i < 257; ++i)
      mods[i] = {.data = Ram_base + 0x100000 + 0x1000 * (256 - i), .size = 1, .write_data = false};
    write_modinfo(Hdr, mods);
    boot_image_at(Ram_base, Hdr);
    Boot_modules_image_mode p;
    for (uint16_t i = 0; i < 256; ++i)
      module_sorter.insert(p, i);
    // Marks on the console that 256 insertions went through; without it a halt at an earlier
    // module would look the same.
    printf("256 stored\n");
    module_sorter.insert(p, 256);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, crlf("256 stored\ntoo much modules for module sorter\n") +
                           Reboot_prompt);
}

}  // namespace
