// The list listing: header line, then the entries by ascending begin.
#include <gtest/gtest.h>

#include "isolate.h"
#include "region.h"
#include "region_test_support.h"

using host::run_isolated;
using namespace region_test;

namespace {

// Fills a list with overlapping and plain entries, dumps it under run_isolated and compares the
// console with the expected listing. The dump has to sort what it prints, because entries added
// with may_overlap can be stored out of address order.
struct Dump_case {
  const char* what;
  std::vector<Range> entries;  // added with may_overlap, in this order
  const char* console;
};

// In the third case 0x4000 is stored in front of the 0x1000 entry it overlaps, yet is listed last.
// In the fourth the entry ending at 0x4fff was added second but stored before the one it overlaps,
// so it is listed first of the two.
const Dump_case dump_cases[] = {
    {.what = "empty list",
     .entries = {},
     .console = "Regions of list 'test'\n"},
    {.what = "entries in storage order already sorted",
     .entries = {{0x1000, 0x1fff}, {0x3000, 0x3fff}},
     .console = "Regions of list 'test'\n"
                "    [     1000,      1fff] {     1000} Root   x\n"
                "    [     3000,      3fff] {     1000} Root   x\n"},
    {.what = "may_overlap entries out of address order",
     .entries = {{0x1000, 0x8fff}, {0x4000, 0x4fff}, {0x2000, 0x9fff}},
     .console = "Regions of list 'test'\n"
                "    [     1000,      8fff] {     8000} Root   x\n"
                "    [     2000,      9fff] {     8000} Root   x\n"
                "    [     4000,      4fff] {     1000} Root   x\n"},
    {.what = "two entries with the same begin are both listed, in storage order",
     .entries = {{0x1000, 0x1fff}, {0x1000, 0x4fff}, {0x0, 0xfff}},
     .console = "Regions of list 'test'\n"
                "    [        0,       fff] {     1000} Root   x\n"
                "    [     1000,      4fff] {     4000} Root   x\n"
                "    [     1000,      1fff] {     1000} Root   x\n"},
};

TEST(Region_list_dump, ListsByAscendingBegin) {
  for (const Dump_case& c : dump_cases) {
    auto r = run_isolated([&] {
      Test_list<8> t;
      for (const Range& e : c.entries)
        t.list.add_nolimitcheck(Region(e.begin, e.end, ".x", Region::Root), true);
      // Printing is the only result looked at, so the comparison also covers the header line,
      // which is there even for an empty list.
      t.list.dump();
    });
    EXPECT_EQ(r.console, crlf(c.console)) << c.what;
  }
}

}  // namespace
