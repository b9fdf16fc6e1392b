// The two lists of the loader, the RAM listing and the loader's own region.
#include <gtest/gtest.h>

#include "hw_host.h"
#include "isolate.h"
#include "ram.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// Checks the two region lists, the RAM listing and the region of the loader image against exact
// text. The bodies run under run_isolated, set up the lists or the image bounds first, and hand
// their result out as a report string or as console output, which the test compares after the run.
// The console sends CR LF, so expectations written with a bare \n go through crlf first.
TEST(Ram, InitSetsUpBothLists) {
  auto r = run_isolated([] {
    init_region_lists(512ull << 20);
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%s %lu %lu %llx %llx|%s %lu %lu %llx %llx", regions.name(),
             regions.count(), (unsigned long)(regions._slots_end - regions._slots),
             (unsigned long long)regions._size_limit, (unsigned long long)regions._address_limit,
             ram.name(), ram.count(), (unsigned long)(ram._slots_end - ram._slots),
             (unsigned long long)ram._size_limit, (unsigned long long)ram._address_limit);
    host::child_report(buffer);
  });
  // The 512 MiB argument shows up only as the size limit of the RAM list, 0x20000000; the other
  // three limits stay at all ones, which means no limit.
  EXPECT_EQ(r.report,
            "regions 0 300 ffffffffffffffff ffffffffffffffff|RAM 0 32 20000000 ffffffffffffffff");
}

struct Dump_ram_case {
  std::vector<Range> ram;
  bool with_total;
  const char* console;
};

// Bounds are inclusive, so 0x3000 to 0x33ff is 0x400 bytes, 1kB. The total is in whole megabytes:
// 4kB and 1kB together give 0MB.
const Dump_ram_case dump_ram_cases[] = {
    {.ram = {{0x80000000, 0x8fffffff}},
     .with_total = true,
     .console = "  RAM: 0000000080000000 - 000000008fffffff: 262144kB\n"
                "  Total RAM: 256MB\n"},
    {.ram = {{0x80000000, 0x8fffffff}, {0x100000000, 0x13fffffff}},
     .with_total = false,
     .console = "  RAM: 0000000080000000 - 000000008fffffff: 262144kB\n"
                "  RAM: 0000000100000000 - 000000013fffffff: 1048576kB\n"},
    {.ram = {{0x1000, 0x1fff}, {0x3000, 0x33ff}},
     .with_total = true,
     .console = "  RAM: 0000000000001000 - 0000000000001fff: 4kB\n"
                "  RAM: 0000000000003000 - 00000000000033ff: 1kB\n"
                "  Total RAM: 0MB\n"},
    {.ram = {}, .with_total = true, .console = "  Total RAM: 0MB\n"},
};

TEST(Ram, DumpRamListsEntriesAndTotal) {
  for (const Dump_ram_case& c : dump_ram_cases) {
    auto r = run_isolated([&] {
      // No size limit here, since a region cut or dropped by one would add its own lines to the
      // console.
      init_region_lists(~0ull);
      for (const Range& m : c.ram)
        ram.add(Region(m.begin, m.end, ram_name, Region::Ram));
      dump_ram(c.with_total);
    });
    EXPECT_EQ(r.console, crlf(c.console));
  }
}

// ".kickstage" runs from the loader's first code byte to the end of its data.
TEST(Ram, KickstageRegionCoversTheLoaderImage) {
  auto r = run_isolated([] {
    host::set_loader_image_bounds(0x80200000, 0x80283000);
    Region k = kickstage_region();
    char buffer[128];
    snprintf(buffer, sizeof buffer, "%llx %llx %s %d %d %d", (unsigned long long)k.begin(),
             (unsigned long long)k.end(), k.name(), k.type(), k.sub_type(), k.desc_flag());
    host::child_report(buffer);
  });
  // The image bound is exclusive and the region's end inclusive, so 0x80283000 becomes 80282fff.
  EXPECT_EQ(r.report, "80200000 80282fff .kickstage 3 0 0");
}

// Releasing the loader at the end takes it out and the listing shows the rest merged.
TEST(Ram, ReleasingTheLoaderLeavesTheMergedList) {
  auto r = run_isolated([] {
    host::set_loader_image_bounds(0x80200000, 0x80280000);
    init_region_lists(~0ull);
    static const char module[] = ".Module";
    regions.add(kickstage_region());
    regions.add(Region(0x80300000, 0x80300fff, module, Region::Root, 7));
    regions.add(Region(0x80301000, 0x80301fff, module, Region::Root, 7));
    // Built a second time from the same bounds, the region matches the stored entry exactly and
    // nothing of it remains in the listing below.
    printf("%d\n", regions.sub(kickstage_region()));
    // The two modules touch at 0x80301000 and agree in name, type and sub type, so they become one
    // entry of 0x2000 bytes.
    regions.merge();
    regions.dump();
  });
  EXPECT_EQ(r.console, crlf("1\n"
                            "Regions of list 'regions'\n"
                            "    [ 80300000,  80301fff] {     2000} Root   Module\n"));
}

}  // namespace
