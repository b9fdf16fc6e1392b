// Packing the modules behind an address: targets, move order, zero fill,
// regions, failures, and a randomised check that every module arrives intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "phys.h"
#include "boot_image.h"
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

// RAM spans 0x80000000 up to, but not including, 0x84000000. The console texts and region bounds
// expected below contain these addresses literally, so base and size cannot change alone.
constexpr uint64_t Ram_base = 0x80000000;
constexpr uint64_t Ram_size = 64 << 20;
constexpr uint64_t Hdr = Ram_base + 0x10000;

class Modules_relocate : public Phys_memory_test<Ram_base, Ram_size> {};

// RAM, the module information at hdr, reservation: the state before packing.
Boot_modules_image_mode& boot_with(const std::vector<Test_module>& mods, uint64_t hdr = Hdr) {
  // Static because callers keep the returned reference after this function ends.
  static Boot_modules_image_mode provider;
  // The order matters: the lists must be set up before ram.add and reserve_regions put regions in
  // them, and the entries must be written and announced by boot_image_at before reserve_regions
  // walks them. The RAM region is what the later search for a free area and the check of a target
  // work against.
  init_region_lists(~0ull);
  ram.add(Region::start_size(Ram_base, Ram_size, ram_name, Region::Ram));
  write_modinfo(hdr, mods);
  boot_image_at(Ram_base, hdr);
  provider.reserve_regions();
  return provider;
}

// Selects by name pointer, which leaves out the .modinfo region that the reservation adds as well.
// Ends are inclusive, as in the region itself.
std::string module_regions() {
  std::string out;
  char b[96];
  for (const Region* r = regions.begin(); r != regions.end(); ++r)
    if (r->name() == module_region_name) {
      snprintf(b, sizeof b, "[%lx,%lx] %d %u;", (unsigned long)r->begin(), (unsigned long)r->end(),
               int(r->type()), unsigned(r->sub_type()));
      out += b;
    }
  return out;
}

// Where each module is now and whether its data are intact.
std::string placement(Boot_modules_image_mode& p) {
  std::string out;
  char b[64];
  for (unsigned i = 0; i < p.module_count(); ++i) {
    Module_view v = p.module_at(i, false);
    // write_modinfo fills each module with a pattern chosen by its entry index, so comparing with
    // index i catches not only damaged bytes but also two modules that changed places.
    long long bad = pattern_mismatch(v.start, uint32_t(v.end - v.start), i);
    snprintf(b, sizeof b, "%lx%s ", (unsigned long)v.start, bad < 0 ? "" : " CORRUPT");
    out += b;
  }
  return out;
}

// Rounded up to pages the sizes are 0x80000, 0x7000 and 0x36000, together 0xBD000. The starts
// already follow that packing, so a move to a page-aligned address shifts all three by the same
// distance, and a move to their own start changes nothing.
const std::vector<Test_module> three(uint64_t at) {
  return {{.name = "k", .data = at, .size = 0x7FEB8},
          {.name = "p", .data = at + 0x80000, .size = 0x6090},
          {.name = "t", .data = at + 0x87000, .size = 0x35990}};
}

struct Order_case {
  const char* what;
  uint64_t sources;
  uint64_t mod_addr;
  // The exact output with plain line ends, which crlf() converts for the comparison. It fixes the
  // order of the moves, not just their targets.
  const char* console;
};

// The order protects modules not yet moved. Going up, the last module goes first, since the target
// of an earlier one may reach into the source of a later one; going down it is the reverse. The
// distances here are larger than the whole group, so the order shows without any overlap.
const Order_case order_cases[] = {
    {.what = "all below their targets: moved third, second, first",
     .sources = 0x80100000,
     .mod_addr = 0x81300000,
     .console = "  Moving up to 3 modules behind 81300000\n"
                "  moving module 02 { 80187000-801bc98f } -> { 81387000-813bc98f } [219536]\n"
                "  moving module 01 { 80180000-8018608f } -> { 81380000-8138608f } [24720]\n"
                "  moving module 00 { 80100000-8017feb7 } -> { 81300000-8137feb7 } [523960]\n"},
    {.what = "all above their targets: moved first, second, third",
     .sources = 0x82000000,
     .mod_addr = 0x81300000,
     .console = "  Moving up to 3 modules behind 81300000\n"
                "  moving module 00 { 82000000-8207feb7 } -> { 81300000-8137feb7 } [523960]\n"
                "  moving module 01 { 82080000-8208608f } -> { 81380000-8138608f } [24720]\n"
                "  moving module 02 { 82087000-820bc98f } -> { 81387000-813bc98f } [219536]\n"},
    {.what = "the free area starts at the lowest module: nothing is copied",
     .sources = 0x81300000,
     .mod_addr = 0x81300000,
     .console = "  Moving up to 3 modules behind 81300000\n"},
    {.what = "an unaligned mod_addr: the search aligns the targets to pages",
     .sources = 0x82000000,
     .mod_addr = 0x81300001,
     .console = "  Moving up to 3 modules behind 81300001\n"
                "  moving module 00 { 82000000-8207feb7 } -> { 81301000-81380eb7 } [523960]\n"
                "  moving module 01 { 82080000-8208608f } -> { 81381000-8138708f } [24720]\n"
                "  moving module 02 { 82087000-820bc98f } -> { 81388000-813bd98f } [219536]\n"},
};

TEST_F(Modules_relocate, ThreeModulesBehindTheModuleAddress) {
  for (const Order_case& c : order_cases) {
    auto r = run_isolated([&] {
      Boot_modules_image_mode& p = boot_with(three(c.sources));
      p.relocate_modules_above(c.mod_addr);
      // Replaces the regions of the single modules by one that spans them all, page gaps included:
      // from the first target to the last data byte, 0x87000 + 0x35990 - 1 = 0xBC98F further on.
      p.finish_module_regions();
      host::child_report(placement(p) + "| " + module_regions());
    });
    EXPECT_EQ(r.end, End::Returned) << c.what << r.console;
    EXPECT_EQ(r.console, crlf(c.console)) << c.what;
    // 0x81300001 is rounded up to the next page, 0x81301000; the other cases are already aligned.
    uint64_t t = c.mod_addr == 0x81300001 ? 0x81301000 : 0x81300000;
    char expect[160];
    snprintf(expect, sizeof expect, "%lx %lx %lx | [%lx,%lx] 4 7;", (unsigned long)t,
             (unsigned long)t + 0x80000, (unsigned long)t + 0x87000, (unsigned long)t,
             (unsigned long)t + 0xBC98F);
    EXPECT_EQ(r.report, expect) << c.what;
  }
}

// The zero fill runs from the end of the data to the next page boundary.
TEST_F(Modules_relocate, ZeroFillUpToThePageEnd) {
  // Size and fill add up to whole pages: 0x14E + 0xEB2 = 0x1000 and 0x1001 + 0xFFF = 0x2000. A
  // size of 0x2000 ends on a boundary and gets no fill.
  struct {
    uint32_t size;
    uint64_t zeros;
  } cases[] = {{0x14E, 0xEB2}, {0x2000, 0}, {1, 0xFFF}, {0x1001, 0xFFF}};
  for (auto c : cases) {
    auto r = run_isolated([&] {
      Boot_modules_image_mode& p = boot_with({{.data = 0x82000000, .size = c.size}});
      // Done before the move, so that zeros behind the data can only come from the move. The 0xFF
      // bytes past the page end also stop the counting loop below; 0x4000 bytes are enough, as the
      // largest module takes two pages.
      memset(phys_to<void>(0x81300000), 0xFF, 0x4000);
      p.relocate_modules_above(0x81300000);
      auto* t = phys_to<const uint8_t>(0x81300000);
      uint64_t zeros = 0;
      while (t[c.size + zeros] == 0)
        ++zeros;
      // The decimal count runs straight into the hexadecimal address: 0xEB2 zeros give
      // "376281300000 ".
      host::child_report(std::to_string(zeros) + placement(p));
    });
    EXPECT_EQ(r.report, std::to_string(c.zeros) + "81300000 ") << c.size;
  }
}

// Up by less than their own length: source and target overlap.
TEST_F(Modules_relocate, OverlappingMovesKeepTheData) {
  auto r = run_isolated([] {
    // Both modules move up by one page. The target of module 0 ends at 81305fff, inside the source
    // of module 1, so module 1 has to go first. Module 0 also shares 0x4000 bytes with its own
    // target, so a plain forward copy would overwrite pages before reading them.
    Boot_modules_image_mode& p = boot_with({{.data = 0x81300000, .size = 0x5000},
                                           {.data = 0x81305000, .size = 0x3000}});
    p.relocate_modules_above(0x81301000);
    std::string up = placement(p);
    host::child_report(up);
  });
  EXPECT_EQ(r.report, "81301000 81306000 ");
  EXPECT_EQ(r.console, crlf("  Moving up to 2 modules behind 81301000\n"
                            "  moving module 01 { 81305000-81307fff } -> { 81306000-81308fff } [12288]\n"
                            "  moving module 00 { 81300000-81304fff } -> { 81301000-81305fff } [20480]\n"));
}

// Below the module entries the data offset turns negative; the view follows.
TEST_F(Modules_relocate, MoveBelowTheEntryGivesANegativeOffset) {
  auto r = run_isolated([] {
    // Puts the module information above the target, unlike Hdr, which lies below all targets in
    // this file.
    uint64_t hdr = 0x83000000;
    Boot_modules_image_mode& p = boot_with({{.data = 0x83100000, .size = 0x123}}, hdr);
    p.relocate_modules_above(0x81300000);
    const Modinfo_entry* e = modinfo_entries();
    host::child_report(std::to_string(e->data_offset) + " " + placement(p));
  });
  // The offset counts from the entry, 56 bytes behind the header: 0x81300000 - 0x83000038 =
  // -0x1D00038. It must be read as signed, or the view would point far outside RAM.
  EXPECT_EQ(r.report, std::to_string(int64_t(0x81300000) - int64_t(0x83000000 + 56)) + " 81300000 ");
}

// One-byte modules are reserved before and after the move.
TEST_F(Modules_relocate, OneByteModulesGetRegions) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with({{.data = 0x82000000, .size = 1}, {.data = 0x82001000, .size = 1}});
    std::string before = module_regions();
    // finish_module_regions is not called, so each module still has a region of its own. The move
    // changes the type from 3 to 4 and the sub-type from the module's index to 0, and gives each
    // byte its own page.
    p.relocate_modules_above(0x81300000);
    host::child_report(before + "| " + module_regions() + "| " + placement(p));
  });
  EXPECT_EQ(r.report,
            "[82000000,82000000] 3 0;[82001000,82001000] 3 1;| [81300000,81300000] 4 0;[81301000,81301000] 4 0;| "
            "81300000 81301000 ");
}

TEST_F(Modules_relocate, NoFreeRamForAllModules) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with(three(0x80100000));
    // Only 0x10000 bytes of RAM remain above this address, while the three modules need 0xBD000.
    // The search has to fail before the first copy, which the last check confirms by the absence
    // of a "moving module" line.
    p.relocate_modules_above(Ram_base + Ram_size - 0x10000);
  });
  EXPECT_EQ(r.end, End::Halted);
  std::string head = crlf("  Moving up to 3 modules behind 83ff0000\n"
                          "fatal: could not find free RAM region for modules\n"
                          "       need bd000 bytes above 83ff0000\n"
                          "Regions of list 'RAM'\n");
  EXPECT_EQ(r.console.substr(0, head.size()), head);
  EXPECT_NE(r.console.find("Regions of list 'regions'\r\n"), std::string::npos);
  // Guards the subtraction below: on a shorter console it would wrap around, and substr would
  // throw instead of reporting a readable failure.
  ASSERT_GE(r.console.size(), Reboot_prompt.size());
  EXPECT_EQ(r.console.substr(r.console.size() - Reboot_prompt.size()), Reboot_prompt)
      << "loader_exit without a panic line";
  EXPECT_EQ(r.console.find("moving module"), std::string::npos);
}

TEST_F(Modules_relocate, TargetOutsideRam) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with({{.data = 0x82000000, .size = 0x100}});
    // Calls the single move directly, past the search that would not choose such a target, to
    // reach the check in relocate_module itself. Of the 0x100 bytes, the last 0x80 would lie
    // behind the end of RAM at 0x84000000.
    p.relocate_module(0, Ram_base + Ram_size - 0x80);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, crlf("  moving module 00 { 82000000-820000ff } -> { 83ffff80-8400007f } [256]\n"
                            "Panic: Would move outside of RAM\n") +
                           Reboot_prompt);
}

TEST_F(Modules_relocate, TargetOverUsedMemory) {
  auto r = run_isolated([] {
    Boot_modules_image_mode& p = boot_with({{.data = 0x82000000, .size = 0x1000}});
    // Occupies only the upper half of the target page, so a check of the start address alone would
    // miss it.
    regions.add(Region(0x81300800, 0x81300fff, ".used", Region::Kern));
    p.relocate_module(0, 0x81300000);
  });
  EXPECT_EQ(r.end, End::Halted);
  std::string head = crlf("  moving module 00 { 82000000-82000fff } -> { 81300000-81300fff } [4096]\n"
                          "ERROR: module target [0x81300000-0x81300fff) overlaps\n");
  EXPECT_EQ(r.console.substr(0, head.size()), head);
  EXPECT_NE(r.console.find("Regions of list 'regions'\r\n"), std::string::npos);
  // The 20 is the length of "cannot move module" with its carriage return and line feed, so the
  // message must stand directly before the prompt.
  EXPECT_EQ(r.console.substr(r.console.size() - Reboot_prompt.size() - 20),
            crlf("cannot move module\n") + Reboot_prompt);
}

// Random layouts: sizes from one byte to several pages, gaps from none
// (tighter than the page-rounded size) to far apart, entries in any order,
// targets below, above and in the middle of the modules.
TEST_F(Modules_relocate, RandomLayoutsArriveIntact) {
  // The fixed seed repeats the same layouts on each run with the same standard library, so the
  // layout number in a failure message is enough to find the case again.
  std::mt19937_64 rng(20240824);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  unsigned mixed_directions = 0;
  for (int layout = 0; layout < 300; ++layout) {
    // Every layout fits: ten modules with the largest size and gap span 0x3C0000 bytes, a target
    // address lies at most 0x100000 behind them, and the packed modules need at most 0x140000.
    // That stays far below the end of RAM, so a halt is a real failure.
    unsigned n = unsigned(pick(1, 10));
    std::vector<uint64_t> sizes(n), starts(n);
    uint64_t at = 0x80800000 + pick(0, 0x100) * 8;
    for (unsigned i = 0; i < n; ++i) {
      switch (pick(0, 4)) {
      case 0: sizes[i] = pick(1, 64); break;
      case 1: sizes[i] = 0x1000 * pick(1, 3); break;
      case 2: sizes[i] = pick(1, 0x3000); break;
      case 3: sizes[i] = 0x14E; break;
      default: sizes[i] = pick(0x3000, 0x20000); break;
      }
      starts[i] = at;
      switch (pick(0, 3)) {
      // Modules packed tight share pages, but each target starts on a page of its own. Packing
      // therefore pushes later modules up, while the wide gaps below pull them down; together they
      // give layouts that move both ways.
      case 0: at += sizes[i]; break;                                   // packed tight
      case 1: at += sizes[i] + pick(1, 0x40); break;                   // small gap
      case 2: at = (at + sizes[i] + 0xFFF) & ~0xFFFull; break;          // page layout
      default: at += sizes[i] + pick(0x1000, 0x40000); break;          // far apart
      }
    }
    uint64_t span_end = at;
    uint64_t mod_addr;
    // The default takes two of the four values, so about half of the layouts start packing amid
    // the modules, where sources and targets are most likely to overlap.
    switch (pick(0, 3)) {
    case 0: mod_addr = 0x80200000 + pick(0, 0x400000); break;                  // below
    case 1: mod_addr = span_end + pick(0, 0x100000); break;                     // above
    default: mod_addr = starts[0] + pick(0, span_end - starts[0]); break;       // in between
    }
    std::vector<unsigned> order(n);
    for (unsigned i = 0; i < n; ++i)
      order[i] = i;
    // Entry i gets the place order[i], so the entry order says nothing about the addresses. A move
    // order taken from the entry index would overwrite modules that still wait.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Test_module> mods(n);
    for (unsigned i = 0; i < n; ++i)
      mods[i] = {.name = "m" + std::to_string(i), .data = starts[order[i]], .size = uint32_t(sizes[order[i]])};

    auto r = run_isolated([&] {
      Boot_modules_image_mode& p = boot_with(mods);
      // Taken after the setup and before the packing, since the entries are updated in place and
      // the old starts are gone afterwards.
      std::vector<uint64_t> before(n);
      for (unsigned i = 0; i < n; ++i)
        before[i] = p.module_at(i, false).start;
      p.relocate_modules_above(mod_addr);
      std::string out = placement(p);
      bool up = false, down = false;
      for (unsigned i = 0; i < n; ++i) {
        Module_view v = p.module_at(i, false);
        up |= v.start > before[i];
        down |= v.start < before[i];
        const auto* z = phys_to<const uint8_t>(v.end);
        // Checks from the end of the data to the page end, for example 0xEB2 bytes for a module of
        // 0x14E bytes. Modules that kept their start are skipped: they are not copied, so their
        // last page is not filled and may even hold the next module's old data.
        for (uint64_t k = 0; v.end + k < ((v.end + 0xFFF) & ~0xFFFull) && v.start != before[i]; ++k)
          if (z[k]) {
            out += " NOT-ZEROED";
            break;
          }
      }
      host::child_report(out + (up && down ? "|mixed" : ""));
    });
    ASSERT_EQ(r.end, End::Returned) << "layout " << layout << "\n" << r.console;
    ASSERT_EQ(r.report.find("CORRUPT"), std::string::npos) << "layout " << layout << ": " << r.report << "\n" << r.console;
    ASSERT_EQ(r.report.find("NOT-ZEROED"), std::string::npos) << "layout " << layout << ": " << r.report;
    mixed_directions += r.report.find("|mixed") != std::string::npos;
  }
  // Keeps the test honest: if changed ranges or another library gave no layout with both
  // directions, the hardest ordering would go untested without notice.
  EXPECT_GT(mixed_directions, 0u) << "no layout moved modules both up and down";
}

// An attribute block that lies behind the module data (a layout other build
// steps write) is not part of the module information's region: that region
// would cover the module and the reservation would stop with an overlap.
// The block is reserved on its own instead, the packing goes around it,
// and "nodes" still reads right after the move.
TEST_F(Modules_relocate, AttributeBlockBehindTheModuleDataSurvivesThePacking) {
  auto r = run_isolated([] {
    // Repeats the steps of boot_with because the entry has to be changed between write_modinfo and
    // boot_image_at, which boot_with does not allow.
    static Boot_modules_image_mode p;
    init_region_lists(~0ull);
    ram.add(Region::start_size(Ram_base, Ram_size, ram_name, Region::Ram));
    uint64_t info_end = write_modinfo(Hdr, {{.name = "task", .data = Ram_base + 0x100000, .size = 0x2000}});
    const uint64_t block_at = Ram_base + 0x102000;  // right behind the module's data
    const std::vector<uint8_t> block = attrs({{"nodes", "1"}});
    memcpy(phys_to<void>(block_at), block.data(), block.size());
    auto* entry = phys_to<Modinfo_entry>(Hdr + sizeof(Modinfo_header));
    // The offset is relative to the entry's physical address, hence the conversion back from the
    // pointer. It has to be set before boot_image_at runs init_modules_infos and before the
    // reservation.
    entry->attrs_offset = block_at - loader_to_phys(entry);
    boot_image_at(Ram_base, Hdr);
    p.reserve_regions();
    char b[128];
    snprintf(b, sizeof b, "end mark at strings end: %d|", int(mod_info_end == info_end));
    std::string out = b;
    for (const Region* e = regions.begin(); e != regions.end(); ++e) {
      snprintf(b, sizeof b, "[%lx,%lx] %s;", (unsigned long)e->begin(), (unsigned long)e->end(), e->name());
      out += b;
    }
    // The module needs 0x2000 bytes, and 80101000-80102fff would cover the 14-byte block at
    // 80102000. The next page start behind the block is 80103000. The module's own old pages do
    // not count as occupied.
    p.relocate_modules_above(Ram_base + 0x101000);  // the block lies inside the first fit
    p.finish_module_regions();
    out += "|" + placement(p);
    out += std::string("|block intact: ") +
           (memcmp(phys_to<void>(block_at), block.data(), block.size()) ? "no" : "yes");
    // Both nodes are asked because a lost attribute would make the module serve every node: node 1
    // alone would still answer yes.
    out += std::string("|serves 1, not 0: ") +
           (module_serves_node(modinfo_entries(), 1) && !module_serves_node(modinfo_entries(), 0) ? "yes" : "no");
    host::child_report(out);
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  char expect[512];
  snprintf(expect, sizeof expect,
           "end mark at strings end: 1|[%lx,%lx] .modinfo;[80100000,80101fff] .Module;"
           "[80102000,8010200d] .modinfo;|80103000 |block intact: yes|serves 1, not 0: yes",
           (unsigned long)Hdr, (unsigned long)Hdr + 56 + 96 + 10 + 5 + 5 + 33 + 33 - 1);
  EXPECT_EQ(r.report, expect);
  EXPECT_EQ(r.console, crlf("  Moving up to 1 modules behind 80101000\n"
                            "  moving module 00 { 80100000-80101fff } -> { 80103000-80104fff } [8192]\n"));
}

}  // namespace
