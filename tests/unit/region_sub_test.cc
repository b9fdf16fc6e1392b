// Taking a range out of the entry that contains it, and removing entries.
#include <gtest/gtest.h>

#include "isolate.h"
#include "region.h"
#include "region_test_support.h"

using host::run_isolated;
using namespace region_test;

namespace {

// The test compares this pointer, not the text, to see that a remaining piece still carries the
// name of the entry it was cut from.
const char module_name[] = ".Module";

// The remaining ranges are listed in storage order. Where the result is false, they equal the
// entries, since a refused cut must change nothing.
struct Sub_case {
  const char* what;
  std::vector<Range> entries;
  Range taken;
  bool result;
  std::vector<Range> left;
};

// A cut strictly inside leaves two pieces: [1000,8fff] without [3000,3fff] ends at 0x2fff and
// begins again at 0x4000. The list then holds one entry more than before, and the second piece
// must stand ahead of [a000,afff].
const Sub_case sub_cases[] = {
    {.what = "the whole entry",
     .entries = {{0x1000, 0x1fff}, {0x3000, 0x3fff}},
     .taken = {0x1000, 0x1fff},
     .result = true,
     .left = {{0x3000, 0x3fff}}},
    {.what = "same begin, ends earlier",
     .entries = {{0x1000, 0x8fff}},
     .taken = {0x1000, 0x2fff},
     .result = true,
     .left = {{0x3000, 0x8fff}}},
    {.what = "same end, begins later",
     .entries = {{0x1000, 0x8fff}},
     .taken = {0x7000, 0x8fff},
     .result = true,
     .left = {{0x1000, 0x6fff}}},
    {.what = "strictly inside",
     .entries = {{0x1000, 0x8fff}, {0xa000, 0xafff}},
     .taken = {0x3000, 0x3fff},
     .result = true,
     .left = {{0x1000, 0x2fff}, {0x4000, 0x8fff}, {0xa000, 0xafff}}},
    {.what = "strictly inside, one byte left on either side",
     .entries = {{0x1000, 0x1002}},
     .taken = {0x1001, 0x1001},
     .result = true,
     .left = {{0x1000, 0x1000}, {0x1002, 0x1002}}},
    {.what = "spanning two entries",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff}},
     .taken = {0x1800, 0x27ff},
     .result = false,
     .left = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "outside every entry",
     .entries = {{0x1000, 0x1fff}},
     .taken = {0x4000, 0x4fff},
     .result = false,
     .left = {{0x1000, 0x1fff}}},
};

TEST(Region_list_sub, CutsTheContainingEntry) {
  for (const Sub_case& c : sub_cases) {
    auto r = run_isolated([&] {
      Test_list<8> t;
      for (const Range& e : c.entries)
        t.list.add(Region(e.begin, e.end, module_name, Region::Root, 7, true));
      // The range to take carries none of the name, type, sub-type or flag of the entries, so the
      // containing entry has to be found by address alone.
      bool result = t.list.sub(Region(c.taken.begin, c.taken.end));
      // One character per remaining entry: an equals sign if name, type, sub-type and flag all
      // survived the cut, otherwise an exclamation mark.
      std::string kinds;
      for (const Region* e = t.list.begin(); e != t.list.end(); ++e)
        kinds += (e->name() == module_name && e->type() == Region::Root && e->sub_type() == 7 &&
                  e->desc_flag())
                     ? "="
                     : "!";
      // Results leave the isolated run as one text, for example "true
      // [1000,2fff][4000,8fff][a000,afff] ===". The console is checked separately and must stay
      // empty, so a message about a dropped region fails the case.
      host::child_report(std::string(result ? "true " : "false ") +
                         to_string(ranges(t.list)) + " " + kinds);
    });
    EXPECT_EQ(r.console, "") << c.what;
    EXPECT_EQ(r.report, std::string(c.result ? "true " : "false ") + to_string(c.left) + " " +
                            std::string(c.left.size(), '='))
        << c.what;
  }
}

// What lies behind the cut goes through the list's limits like any addition.
TEST(Region_list_sub, CopyBehindTheCutPassesTheLimits) {
  auto r = run_isolated([] {
    Test_list<8> t("test", 0x8000);
    // The entry fills the size limit exactly: 0x8fff - 0x1000 + 1 = 0x8000, and it is still
    // accepted.
    t.list.add(Region(0x1000, 0x8fff, "m", Region::Boot));
    t.list.sub(Region(0x3000, 0x3fff));
    host::child_report(to_string(ranges(t.list)));
  });
  EXPECT_EQ(r.console, crlf("  Dropping 'test' region   [     4000,      8fff] {     5000} due to "
                            "0 MB size limit\n"));
  // The piece in front of the cut stays, while the refused piece behind it is gone from the list.
  // The message gives the limit as 0 MB because 0x8000 bytes is less than one megabyte.
  EXPECT_EQ(r.report, "[1000,2fff]");
}

// remove hands back the slot that now holds the successor.
TEST(Region_list_sub, RemoveReturnsTheSuccessorSlot) {
  Test_list<4> t;
  t.list.add_nolimitcheck(Region(0x1000, 0x1fff));
  t.list.add_nolimitcheck(Region(0x3000, 0x3fff));
  t.list.add_nolimitcheck(Region(0x5000, 0x5fff));
  // The later entries move down one slot, so a loop that removes entries must look at the returned
  // slot again instead of stepping past it.
  Region* next = t.list.remove(t.list.begin());
  EXPECT_EQ(next, t.list.begin());
  EXPECT_EQ(next->begin(), 0x3000u);
  next = t.list.remove(t.list.begin() + 1);
  // Removing the last entry returns the new end, which has to be read after the removal because
  // the list has become shorter.
  EXPECT_EQ(next, t.list.end());
  EXPECT_EQ(to_string(ranges(t.list)), "[3000,3fff]");
}

}  // namespace
