// Joining neighbours: same kind and name pointer, within the page tolerance.
#include <gtest/gtest.h>

#include "region.h"
#include "region_test_support.h"

using namespace region_test;

namespace {

// Named arrays are distinct objects with distinct addresses. Two equal string literals might share
// one address, and then the case of equal text under another pointer could not be told from the
// case of the same name.
const char name_a[] = "a";
const char name_a_again[] = "a";  // equal text, other pointer
const char name_b[] = "b";

// The defaults give an entry written as begin and end alone the same name, type, sub-type and flag
// as its neighbour, so only the addresses decide. A case that needs a difference has to spell out
// every field up to the one it changes.
struct Entry {
  uint64_t begin, end;
  const char* name = name_a;
  Region::Type type = Region::Boot;
  int16_t sub_type = 0;
  bool desc_flag = false;
};

struct Merge_case {
  const char* what;
  std::vector<Entry> entries;
  std::vector<Range> merged;
};

// The expected results fit one rule: round the end up to a page boundary, and the next entry joins
// if it begins before the page after that. An end of 0x1800 or 0x2000 rounds to 0x2000, so a begin
// of 0x2fff joins and one of 0x3000 does not.
const Merge_case merge_cases[] = {
    {.what = "adjacent, same kind",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff}},
     .merged = {{0x1000, 0x2fff}}},
    {.what = "gap inside one page",
     .entries = {{0x1000, 0x17ff}, {0x1c00, 0x1fff}},
     .merged = {{0x1000, 0x1fff}}},
    {.what = "gap of a whole page",
     .entries = {{0x1000, 0x1fff}, {0x3000, 0x3fff}},
     .merged = {{0x1000, 0x1fff}, {0x3000, 0x3fff}}},
    {.what = "next begins in the page after the one holding the end",
     .entries = {{0x1000, 0x1800}, {0x2fff, 0x3fff}},
     .merged = {{0x1000, 0x3fff}}},
    {.what = "end on the first byte of a page: tolerance ends with that page",
     .entries = {{0x1000, 0x2000}, {0x2fff, 0x3fff}},
     .merged = {{0x1000, 0x3fff}}},
    {.what = "end on the first byte of a page, next two pages on",
     .entries = {{0x1000, 0x2000}, {0x3000, 0x3fff}},
     .merged = {{0x1000, 0x2000}, {0x3000, 0x3fff}}},
    {.what = "equal text under another pointer is another name",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff, name_a_again}},
     .merged = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "other type",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff, name_a, Region::Root}},
     .merged = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "other sub-type",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff, name_a, Region::Boot, 1}},
     .merged = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "other descriptor flag",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff, name_a, Region::Boot, 0, true}},
     .merged = {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
    {.what = "a run of three joins into one, the fourth differs",
     .entries = {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}, {0x4000, 0x4fff, name_b}},
     .merged = {{0x1000, 0x3fff}, {0x4000, 0x4fff}}},
    {.what = "the last page of the address space",
     .entries = {{0xffffffffffffe000, 0xffffffffffffefff}, {0xfffffffffffff000, ~0ull}},
     .merged = {{0xffffffffffffe000, ~0ull}}},
};

TEST(Region_list_merge, JoinsNeighboursOfEqualKind) {
  for (const Merge_case& c : merge_cases) {
    Test_list<8> t;
    for (const Entry& e : c.entries)
      t.list.add_nolimitcheck(Region(e.begin, e.end, e.name, e.type, e.sub_type, e.desc_flag));
    // The total has to survive the merge even where a filled gap widens the range: 0x800 + 0x400 =
    // 0xc00 bytes of entries become one range of 0x1000 bytes.
    uint64_t total = t.list.total_size();
    t.list.merge();
    EXPECT_EQ(to_string(ranges(t.list)), to_string(c.merged)) << c.what;
    EXPECT_EQ(t.list.total_size(), total) << c.what;
  }
}

// Overlapping entries (may_overlap) never shrink or invent coverage: an entry
// inside its predecessor is absorbed, one out of address order stays apart.
TEST(Region_list_merge, OverlappingEntriesKeepTheirCoverage) {
  Test_list<8> inside;
  inside.list.add_nolimitcheck(Region(0x1000, 0x8fff, name_a, Region::Kern));
  inside.list.add_nolimitcheck(Region(0x2000, 0x2fff, name_a, Region::Kern), true);
  // Inserted before the entry that ends at or after its begin.
  ASSERT_EQ(to_string(ranges(inside.list)), "[2000,2fff][1000,8fff]");
  inside.list.merge();
  EXPECT_EQ(to_string(ranges(inside.list)), "[2000,2fff][1000,8fff]");

  Test_list<8> contained;
  contained.list.add_nolimitcheck(Region(0x2000, 0x2fff, name_a, Region::Kern));
  contained.list.add_nolimitcheck(Region(0x1000, 0x8fff, name_a, Region::Kern), true);
  // This entry touches 0x8fff and would join by address. Its other name keeps it apart, so it also
  // shows that entries after an absorbed one are kept.
  contained.list.add_nolimitcheck(Region(0x9000, 0x9fff, name_b, Region::Kern));
  ASSERT_EQ(to_string(ranges(contained.list)), "[1000,8fff][2000,2fff][9000,9fff]");
  contained.list.merge();
  // The joined entry keeps the larger end. Taking over the end of the absorbed entry, 0x2fff,
  // would lose 0x3000 to 0x8fff.
  EXPECT_EQ(to_string(ranges(contained.list)), "[1000,8fff][9000,9fff]");
}

}  // namespace
