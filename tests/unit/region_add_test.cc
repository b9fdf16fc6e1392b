// Adding to a list: limits with their console lines, insertion order, the
// overlap report, one-byte regions and the overflow stop.
#include <gtest/gtest.h>

#include "isolate.h"
#include "region.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// Adds regions to small lists and compares the stored order, the total size and the console text.
// Tables drive the checks of the limits and of the insertion order; single tests cover overlaps
// and a full list. Cases that print or may stop the loader run under run_isolated, where a stop
// shows as End::Halted, while the others use a list directly in the test process. Test_list takes
// the number of slots as its template argument, which the overflow test sets to 2.
constexpr uint64_t MiB = 1ull << 20;

// A limit that a case leaves out is all ones, so it never cuts anything. The ranges in added go in
// one after the other; stored is what the list holds afterwards, by ascending address, with
// inclusive ends.
struct Limit_case {
  const char* what;
  uint64_t size_limit = ~0ull;
  uint64_t address_limit = ~0ull;
  std::vector<Range> added;
  std::vector<Range> stored;
  const char* console;
  uint64_t total_size;
};

// In the first case 48 MiB of the 64 are taken, so the 32 MiB region is cut to the 16 left, ending
// at 0x90ffffff, and the third finds no room. An address limit is the first address not allowed: a
// region beginning at 0x10000000 is dropped, and one reaching across it ends at 0xfffffff. The
// size of the whole address space wraps to 0 in the printed line, yet the region must still be cut
// to 1 MiB.
const Limit_case limit_cases[] = {
    {.what = "size limit cuts the second region and drops the third",
     .size_limit = 64 * MiB,
     .added = {{0x80000000, 0x80000000 + 48 * MiB - 1},
               {0x90000000, 0x90000000 + 32 * MiB - 1},
               {0xa0000000, 0xa00fffff}},
     .stored = {{0x80000000, 0x82ffffff}, {0x90000000, 0x90ffffff}},
     .console = "  Limiting 'test' region   [ 90000000,  91ffffff] {  2000000} to   "
                "[ 90000000,  90ffffff] {  1000000} due to 64 MB size limit\n"
                "  Dropping 'test' region   [ a0000000,  a00fffff] {   100000} due to 64 MB "
                "size limit\n",
     .total_size = 64 * MiB},
    {.what = "a region that fills the size limit exactly is kept whole",
     .size_limit = 2 * MiB,
     .added = {{0x100000, 0x2fffff}},
     .stored = {{0x100000, 0x2fffff}},
     .console = "",
     .total_size = 2 * MiB},
    {.what = "size limit 0 drops everything",
     .size_limit = 0,
     .added = {{0x1000, 0x1fff}},
     .stored = {},
     .console = "  Dropping 'test' region   [     1000,      1fff] {     1000} due to 0 MB size "
                "limit\n",
     .total_size = 0},
    {.what = "begin at the address limit is dropped, below it is cut",
     .address_limit = 0x10000000,
     .added = {{0x10000000, 0x10000fff}, {0x0f000000, 0x10ffffff}, {0x1000, 0x1fff}},
     .stored = {{0x1000, 0x1fff}, {0x0f000000, 0x0fffffff}},
     .console = "  Dropping 'test' region   [ 10000000,  10000fff] {     1000} due to 256 MB "
                "address limit\n"
                "  Limiting 'test' region   [  f000000,  10ffffff] {  2000000} to   "
                "[  f000000,   fffffff] {  1000000} due to 256 MB address limit\n",
     .total_size = 0x1001000},
    {.what = "the size test sees the region already cut at the address limit",
     .size_limit = 16 * MiB,
     .address_limit = 0x10000000,
     .added = {{0x0f000000, 0x10ffffff}},
     .stored = {{0x0f000000, 0x0fffffff}},
     .console = "  Limiting 'test' region   [  f000000,  10ffffff] {  2000000} to   "
                "[  f000000,   fffffff] {  1000000} due to 256 MB address limit\n",
     .total_size = 16 * MiB},
    {.what = "the whole address space against a size limit",
     .size_limit = 1 * MiB,
     .added = {{0, ~0ull}},
     .stored = {{0, 0xfffff}},
     .console = "  Limiting 'test' region   [        0, ffffffffffffffff] {        0} to   "
                "[        0,     fffff] {   100000} due to 1 MB size limit\n",
     .total_size = 1 * MiB},
    {.what = "the all-zero region is refused with a warning",
     .added = {{0, 0}, {0x2000, 0x2fff}},
     .stored = {{0x2000, 0x2fff}},
     .console = "  WARNING: trying to add invalid region to test list.\n",
     .total_size = 0x1000},
    {.what = "one-byte regions are stored like any other",
     .added = {{0x5000, 0x5000}, {0x1, 0x1}, {0xffffffffffffffff, 0xffffffffffffffff}},
     .stored = {{0x1, 0x1}, {0x5000, 0x5000}, {0xffffffffffffffff, 0xffffffffffffffff}},
     .console = "",
     .total_size = 3},
};

TEST(Region_list_add, LimitsPrintWhatTheyDropOrCut) {
  for (const Limit_case& c : limit_cases) {
    auto r = run_isolated([&] {
      Test_list<8> t("test", c.size_limit, c.address_limit);
      // The order of adding matters, because each region is measured against what the earlier ones
      // left of the size limit.
      for (const Range& a : c.added)
        t.list.add(Region(a.begin, a.end, "n", Region::Ram));
      host::child_report(to_string(ranges(t.list)) + " total " +
                         std::to_string(t.list.total_size()));
    });
    // Cutting, dropping and refusing a region are not fatal; the loader carries on.
    EXPECT_EQ(r.end, End::Returned) << c.what;
    EXPECT_EQ(r.console, crlf(c.console)) << c.what;
    EXPECT_EQ(r.report, to_string(c.stored) + " total " + std::to_string(c.total_size))
        << c.what;
  }
}

struct Order_case {
  const char* what;
  std::vector<Range> added;
  std::vector<Range> stored;
};

// Regions that only touch, such as 0x1000 to 0x1fff and 0x2000 to 0x2fff, neither count as
// overlapping nor get merged when added, though name and type agree. The last case shows that
// add_nolimitcheck takes the region from 0 to 0, which add refuses with a warning.
const Order_case order_cases[] = {
    {.what = "between two entries",
     .added = {{0x1000, 0x1fff}, {0x8000, 0x8fff}, {0x5000, 0x5fff}},
     .stored = {{0x1000, 0x1fff}, {0x5000, 0x5fff}, {0x8000, 0x8fff}}},
    {.what = "before the first entry",
     .added = {{0x8000, 0x8fff}, {0x1000, 0x1fff}},
     .stored = {{0x1000, 0x1fff}, {0x8000, 0x8fff}}},
    {.what = "appended in address order",
     .added = {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}},
     .stored = {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}}},
    {.what = "touching the next entry from below",
     .added = {{0x2000, 0x2fff}, {0x1000, 0x1fff}},
     .stored = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "a one-byte region at 0 through add_nolimitcheck",
     .added = {{0x2000, 0x2fff}, {0, 0}},
     .stored = {{0, 0}, {0x2000, 0x2fff}}},
};

// New entries keep the list in ascending order of begin.
TEST(Region_list_add, InsertionKeepsAddressOrder) {
  for (const Order_case& c : order_cases) {
    // Runs without isolation: the cases have no overlaps and at most three entries for eight
    // slots, so none should stop.
    Test_list<8> t;
    for (const Range& a : c.added)
      t.list.add_nolimitcheck(Region(a.begin, a.end, "n", Region::Boot));
    EXPECT_EQ(to_string(ranges(t.list)), to_string(c.stored)) << c.what;
  }
}

// An overlap without may_overlap prints both entries and the list, then stops.
TEST(Region_list_add, OverlapIsReportedAndStops) {
  auto r = run_isolated([] {
    Test_list<8> t;
    t.list.add(Region(0x1000, 0x1fff, "first", Region::Boot));
    t.list.add(Region(0x4000, 0x4fff, ".second", Region::Root, 7));
    // Shares 0x1800 to 0x1fff with the first entry. The stop comes before it is stored, so the
    // list printed below has just two entries.
    t.list.add(Region(0x1800, 0x27ff, "new one", Region::Kern));
  });
  EXPECT_EQ(r.end, End::Halted);
  // Names are printed without a leading dot and only up to the first blank: ".second" appears as
  // second and "new one" as new.
  EXPECT_EQ(r.console,
            crlf("  New region for list test:\t    [     1800,      27ff] {     1000} Kern   new\n"
                 "  overlaps with:         \t    [     1000,      1fff] {     1000} Boot   first\n"
                 "Regions of list 'test'\n"
                 "    [     1000,      1fff] {     1000} Boot   first\n"
                 "    [     4000,      4fff] {     1000} Root   second\n"
                 "region overlap\n") +
                Reboot_prompt);
}

// With may_overlap the caller takes over the check; the entry goes in front.
TEST(Region_list_add, MayOverlapStoresBeforeTheEntry) {
  Test_list<8> t;
  t.list.add(Region(0x1000, 0x1fff, "a", Region::Boot));
  t.list.add(Region(0x1800, 0x27ff, "b", Region::Kern), true);
  // The new entry begins higher but stands first, so after may_overlap a list need not be in
  // ascending order.
  EXPECT_EQ(to_string(ranges(t.list)), "[1800,27ff][1000,1fff]");
  // The total adds up the sizes of the entries, so the shared bytes 0x1800 to 0x1fff count twice.
  EXPECT_EQ(t.list.total_size(), 0x2000u);
}

// A full list first tries to merge; only if that frees nothing is it fatal.
TEST(Region_list_add, FullListMergesOrStops) {
  auto merged = run_isolated([] {
    Test_list<2> t;
    t.list.add(Region(0x1000, 0x1fff, "same", Region::Boot));
    t.list.add(Region(0x2000, 0x2fff, "same", Region::Boot));
    // Both slots are taken. The first two entries touch and have the same name and type, so
    // merging them frees the slot this one needs.
    t.list.add(Region(0x5000, 0x5fff, "other", Region::Boot));
    host::child_report(to_string(ranges(t.list)));
  });
  EXPECT_EQ(merged.end, End::Returned);
  EXPECT_EQ(merged.report, "[1000,2fff][5000,5fff]");
  // The merge on a full list prints nothing.
  EXPECT_EQ(merged.console, "");

  auto full = run_isolated([] {
    Test_list<2> t;
    t.list.add(Region(0x1000, 0x1fff, "a", Region::Boot));
    t.list.add(Region(0x2000, 0x2fff, "b", Region::Boot));
    // The entries touch here as well, but their names differ, so they cannot be merged and no slot
    // becomes free.
    t.list.add(Region(0x5000, 0x5fff, "c", Region::Boot));
  });
  EXPECT_EQ(full.end, End::Halted);
  EXPECT_EQ(full.console, crlf("Kickstage: add_nolimitcheck: Region overflow\n\n") + Reboot_prompt);
}

}  // namespace
