// Finding entries and free, aligned room inside a window, from below and
// from above.
#include <gtest/gtest.h>

#include "isolate.h"
#include "region.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// Windows and entries have inclusive ends. An expected 0 stands for no room, and a free range that
// really starts at address 0 would look the same.
struct Free_case {
  const char* what;
  std::vector<Range> entries;
  Range window;
  uint64_t size;
  unsigned align_bits;
  uint64_t lowest;   // find_free
  uint64_t highest;  // find_free_top
};

// Upwards, a blocked candidate moves to the entry's end + 1, rounded up: in the case with several
// entries 0x10ff leads to 0x2000, which is taken up to 0x20ff, so 0x3000 is the answer. Downwards,
// the start is the window end - size + 1, rounded down, as in 0xffff - 0x2000 + 1 = 0xe000; below
// a blocking entry it is that entry's begin - size, as in 0x9000 - 0x1000 = 0x8000.
const Free_case free_cases[] = {
    {.what = "room behind the entry",
     .entries = {{0x1000, 0x2fff}},
     .window = {0x1000, 0xffff},
     .size = 0x2000,
     .align_bits = 12,
     .lowest = 0x3000,
     .highest = 0xe000},
    {.what = "too large for what is left",
     .entries = {{0x1000, 0x2fff}},
     .window = {0x1000, 0xffff},
     .size = 0xe000,
     .align_bits = 12,
     .lowest = 0,
     .highest = 0},
    {.what = "exactly what is left",
     .entries = {{0x1000, 0x2fff}},
     .window = {0x1000, 0xffff},
     .size = 0xd000,
     .align_bits = 12,
     .lowest = 0x3000,
     .highest = 0x3000},
    {.what = "window begin rounded up to the alignment",
     .entries = {},
     .window = {0x1001, 0x2ffff},
     .size = 0x1000,
     .align_bits = 16,
     .lowest = 0x10000,
     .highest = 0x20000},
    {.what = "skipping several entries, each end rounded up",
     .entries = {{0x0, 0x10ff}, {0x2000, 0x20ff}, {0x9000, 0xffff}},
     .window = {0x0, 0xffff},
     .size = 0x1000,
     .align_bits = 12,
     .lowest = 0x3000,
     .highest = 0x8000},
    {.what = "unaligned, any byte",
     .entries = {{0x100, 0x1ff}},
     .window = {0x100, 0x2ff},
     .size = 0x10,
     .align_bits = 0,
     .lowest = 0x200,
     .highest = 0x2f0},
    {.what = "every entry counts, whatever the window",
     .entries = {{0x0, 0xffff}},
     .window = {0x1000, 0x1fff},
     .size = 1,
     .align_bits = 0,
     .lowest = 0,
     .highest = 0},
    {.what = "an entry up to the top of the address space",
     .entries = {{0xfffffffffff00000, ~0ull}},
     .window = {0xffffffffff000000, ~0ull},
     .size = 0x100000,
     .align_bits = 20,
     .lowest = 0xffffffffff000000,
     .highest = 0xffffffffffe00000},
    {.what = "the only room is taken up to the top of the address space",
     .entries = {{0xfffffffffff00000, ~0ull}},
     .window = {0xfffffffffff00000, ~0ull},
     .size = 0x1000,
     .align_bits = 12,
     .lowest = 0,
     .highest = 0},
    {.what = "a window at the top of the address space, alignment would wrap",
     .entries = {},
     .window = {0xfffffffffffff001, ~0ull},
     .size = 0x10,
     .align_bits = 12,
     .lowest = 0,
     .highest = 0},
    {.what = "size larger than the window end",
     .entries = {},
     .window = {0x0, 0xfff},
     .size = 0x2000,
     .align_bits = 0,
     .lowest = 0,
     .highest = 0},
    {.what = "entry at 0 stops the downward search",
     .entries = {{0x0, 0xfff}},
     .window = {0x0, 0xfff},
     .size = 0x10,
     .align_bits = 0,
     .lowest = 0,
     .highest = 0},
};

TEST(Region_list_search, FindFreeBothDirections) {
  for (const Free_case& c : free_cases) {
    Test_list<8> t;
    for (const Range& e : c.entries)
      t.list.add_nolimitcheck(Region(e.begin, e.end, "u", Region::Boot));
    // The window is an ordinary region, of which only the range is given.
    Region window(c.window.begin, c.window.end);
    EXPECT_EQ(t.list.find_free(window, c.size, c.align_bits), c.lowest) << c.what;
    EXPECT_EQ(t.list.find_free_top(window, c.size, c.align_bits), c.highest) << c.what;
  }
}

// A size of 0 is a caller error.
TEST(Region_list_search, SizeZeroFailsTheAssertion) {
  auto r = run_isolated([] {
    Test_list<2> t;
    t.list.find_free(Region(0, 0xfff), 0, 0);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(without_line_numbers(r.console),
            "src/region_search:N: uint64_t Region_list::find_free(const Region&, uint64_t, "
            "unsigned int): Assertion `size > 0' failed.\r\nAssertion\r\n" +
                Reboot_prompt);
}

// find and contains answer the first entry in storage order.
TEST(Region_list_search, FindAndContainsTakeTheFirstMatch) {
  Test_list<8> t;
  t.list.add_nolimitcheck(Region(0x1000, 0x1fff));
  t.list.add_nolimitcheck(Region(0x3000, 0x3fff));
  t.list.add_nolimitcheck(Region(0x3000, 0x5fff), true);  // stands before [0x3000, 0x3fff]
  // The storage order is now [1000,1fff], [3000,5fff], [3000,3fff]. The checks compare slot
  // pointers, so they tell which of two matching entries was chosen.
  Region* first = t.list.begin();
  // One shared byte, 0x1fff, is enough for find; the next check lies wholly in the gap.
  EXPECT_EQ(t.list.find(Region(0x1fff, 0x2fff)), first);
  EXPECT_EQ(t.list.find(Region(0x2000, 0x2fff)), nullptr);
  EXPECT_EQ(t.list.find(Region(0x3800, 0x3800)), first + 1);
  EXPECT_EQ(t.list.contains(Region(0x3800, 0x3fff)), first + 1);
  // Address 0x4000 lies outside [3000,3fff], so only the longer entry can answer. In the check
  // before, both entries would qualify and the storage order decides.
  EXPECT_EQ(t.list.contains(Region(0x3800, 0x4000)), first + 1);
  // This range overlaps entries but none holds all of it, which is where contains differs from
  // find.
  EXPECT_EQ(t.list.contains(Region(0x1800, 0x3000)), nullptr);
  EXPECT_EQ(t.list.contains(Region(0x1000, 0x1fff)), first);
}

// Both searches answer the lowest (highest) aligned free range, also on
// lists whose may_overlap entries stand out of address order; checked
// against trying every candidate on small random lists.
TEST(Region_list_search, MatchesTryingEveryCandidate) {
  // The fixed seed makes each run produce the same lists, so a round number in a failure message
  // is enough to reproduce it.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainder is taken.
    return (seed >> 8) % below;
  };
  for (unsigned round = 0; round < 400; ++round) {
    Test_list<16> t;
    // At most 11 entries are added, which fits the 16 slots.
    unsigned entries = next(12);
    for (unsigned i = 0; i < entries; ++i) {
      uint64_t b = next(0x400), e = b + next(0x40);
      Region r(b, e, "u", Region::Boot);
      // Even rounds skip a range that overlaps an entry already in the list; odd rounds add every
      // range and so produce overlapping lists out of address order.
      if (!t.list.find(r) || round % 2)
        t.list.add_nolimitcheck(r, true);
    }
    uint64_t wb = next(0x300), we = wb + next(0x200);
    uint64_t size = 1 + next(0x40);
    unsigned align_bits = next(5);
    uint64_t step = 1ull << align_bits;
    uint64_t lowest = 0, highest = 0;
    bool found = false;
    // The begin is rounded up to the step: 0x123 with step 0x10 gives 0x130. The last byte of a
    // candidate may equal the window end. All values stay far below 64 bits, so the sums cannot
    // wrap.
    for (uint64_t a = (wb + step - 1) & ~(step - 1); a + size - 1 <= we; a += step) {
      if (t.list.find(Region(a, a + size - 1)))
        continue;
      // The flag is needed because 0 is a possible candidate address, so a lowest of 0 does not
      // tell whether one was found.
      if (!found)
        lowest = a;
      // Candidates rise, so the last free one to be stored is the highest.
      highest = a;
      found = true;
    }
    Region window(wb, we);
    EXPECT_EQ(t.list.find_free(window, size, align_bits), lowest) << "round " << round;
    EXPECT_EQ(t.list.find_free_top(window, size, align_bits), highest) << "round " << round;
  }
}

}  // namespace
