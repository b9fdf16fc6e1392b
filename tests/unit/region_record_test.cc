// A single region: construction, setters and their assertions, and the
// listing line with its name rules.
#include <gtest/gtest.h>

#include "isolate.h"
#include "region.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

// The constructor keeps all six fields and only the low 8 bits of the sub-type.
TEST(Region, ConstructorKeepsFieldsAndLowSubTypeBits) {
  // EXPECT_EQ compares character pointers by address, so the name check below holds only if the
  // region hands back this very pointer and not a copy of the text.
  static const char name[] = ".x";
  Region r(0x1000, 0x1fff, name, Region::Root, 0x1107, true);
  EXPECT_EQ(r.begin(), 0x1000u);
  EXPECT_EQ(r.end(), 0x1fffu);
  EXPECT_EQ(r.size(), 0x1000u);
  EXPECT_EQ(r.name(), name);
  EXPECT_EQ(r.type(), Region::Root);
  EXPECT_EQ(r.sub_type(), 0x07);
  EXPECT_TRUE(r.desc_flag());
  // The value -1 has all 16 bits set; the low eight read back as 0xff, not as a negative number.
  // Equal begin and end are valid too, since the end is inclusive and the region then covers one
  // byte.
  EXPECT_EQ(Region(1, 1, nullptr, Region::Gap, -1).sub_type(), 0xff);
}

TEST(Region, StartSizeCoversSizeBytes) {
  Region r = Region::start_size(0x80000000, 0x10000000, "a", Region::Ram, 3, false);
  EXPECT_EQ(r.begin(), 0x80000000u);
  EXPECT_EQ(r.end(), 0x8fffffffu);
  EXPECT_EQ(r.sub_type(), 3);
  // The topmost byte is the edge case: begin + size wraps to 0, and only subtracting 1 gives the
  // inclusive end ~0 again.
  EXPECT_EQ(Region::start_size(~0ull, 1).end(), ~0ull);
}

// The body is a plain function pointer, so its lambda cannot capture anything. The function and
// expression texts must match the report letter by letter, so a changed signature or a renamed
// member in the region code needs a change here as well.
struct Assertion_case {
  const char* what;
  void (*body)();
  const char* function;
  const char* expression;
};

// A wrapping size is caught by the constructor: ~0 + 2 - 1 is 0, which lies below the begin. Size
// 0 needs its own check, because at begin 0 the same sum would give ~0 and pass as the whole
// address space.
const Assertion_case assertion_cases[] = {
    {.what = "constructor with begin above end",
     .body = [] { Region(5, 4); },
     .function = "Region::Region(uint64_t, uint64_t, const char*, Type, int16_t, bool)",
     .expression = "_begin <= _end"},
    {.what = "start_size with size 0",
     .body = [] { Region::start_size(0x1000, 0); },
     .function = "static Region Region::start_size(uint64_t, uint64_t, const char*, Type, "
                 "int16_t, bool)",
     .expression = "size > 0"},
    {.what = "start_size wrapping past the top",
     .body = [] { Region::start_size(~0ull, 2); },
     .function = "Region::Region(uint64_t, uint64_t, const char*, Type, int16_t, bool)",
     .expression = "_begin <= _end"},
    {.what = "begin setter above end",
     .body = [] { Region(0x1000, 0x1fff).begin(0x2000); },
     .function = "void Region::begin(uint64_t)",
     .expression = "_begin <= _end"},
    {.what = "end setter below begin",
     .body = [] { Region(0x1000, 0x1fff).end(0xfff); },
     .function = "void Region::end(uint64_t)",
     .expression = "_begin <= _end"},
};

// Caller errors stop the boot with the assertion report and the reboot path.
TEST(Region, InconsistentRangesFailTheirAssertion) {
  for (const Assertion_case& c : assertion_cases) {
    // The failing assertion halts whatever runs it, so each body runs isolated and the loop can go
    // on to the next case.
    auto r = run_isolated(c.body);
    EXPECT_EQ(r.end, End::Halted) << c.what;
    EXPECT_EQ(without_line_numbers(r.console),
              std::string("src/region:N: ") + c.function + ": Assertion `" + c.expression +
                  "' failed.\r\nAssertion\r\n" + Reboot_prompt)
        << c.what;
  }
}

// The name is only a pointer, so its text must outlive the case. The expected text is a
// std::string because some cases compute it.
struct Print_name_case {
  const char* name;
  const char* fallback;
  std::string expected;
};

// The length is 1 + 59 + 11 = 71 characters, 15 more than the 56 that are printed, so the cut
// falls among the d's and the file name stays whole.
const std::string path70 = std::string("/") + std::string(59, 'd') + "/kernel.elf";
static_assert(sizeof("/kernel.elf") - 1 == 11);

// Only a null name selects the fallback. An empty name, or one that starts with a blank, has an
// empty first word and prints nothing.
const Print_name_case print_name_cases[] = {
    {.name = "rootpager arg1 arg2", .fallback = "F", .expected = "rootpager"},
    {.name = nullptr, .fallback = "[KERNEL]", .expected = "[KERNEL]"},
    {.name = "", .fallback = "F", .expected = ""},
    {.name = " leading", .fallback = "F", .expected = ""},
    // Only the blank ends the word; a tab is part of it.
    {.name = "a\tb c", .fallback = "F", .expected = "a\tb"},
    {.name = nullptr, .fallback = "", .expected = ""},
};

// The first word of a name, its last 56 characters at most, or the fallback.
TEST(Region, PrintNameCutsFirstWordToLast56) {
  ASSERT_EQ(path70.size(), 71u);
  // The options after the blank fix the order of the two cuts: first the word, then its last 56
  // characters. Cutting the 74-character line first would leave only 53 characters of the path.
  std::string long_line = path70 + " -v";
  // The fixed table is copied so that cases pointing into local strings can be added. Those
  // strings are declared outside the loop and stay alive until it ends.
  std::vector<Print_name_case> cases(std::begin(print_name_cases), std::end(print_name_cases));
  cases.push_back({.name = long_line.c_str(), .fallback = "F",
                   .expected = path70.substr(path70.size() - 56)});
  std::string exactly56(56, 'x');
  cases.push_back({.name = exactly56.c_str(), .fallback = "F", .expected = exactly56});
  // One character over the limit drops exactly the first one, the y; the 56-character case before
  // it must come out uncut.
  std::string with57 = "y" + exactly56;
  cases.push_back({.name = with57.c_str(), .fallback = "F", .expected = exactly56});
  for (const Print_name_case& c : cases) {
    auto r = run_isolated([&] {
      print_name(c.name, c.fallback);
      // The bar marks where the name ended, so a stray trailing blank or an empty name shows up in
      // the comparison.
      printf("|\n");
    });
    EXPECT_EQ(r.console, c.expected + "|\r\n") << (c.name ? c.name : "(null)");
  }
}

struct Line_case {
  Region region;
  const char* expected;
};

// A listing line: range, size, six-character type name and the name rules.
TEST(Region, PrintLineFormat) {
  // Numbers are padded to nine hex digits and grow beyond that when needed. A leading dot of the
  // name is left out, and a null name leaves the column empty. The range from 0 to ~0 - 1 is the
  // longest whose size still fits in 64 bits; one byte more would wrap the size to 0.
  const Line_case cases[] = {
      {Region(0x1000, 0x1fff, ".kickstage", Region::Boot),
       "    [     1000,      1fff] {     1000} Boot   kickstage\n"},
      {Region(0x80000000, 0x8fffffff, nullptr, Region::Ram),
       "    [ 80000000,  8fffffff] { 10000000} Ram    \n"},
      {Region(0, ~0ull - 1, "rom/kernel -v", Region::Kern),
       "    [        0, fffffffffffffffe] {ffffffffffffffff} Kern   rom/kernel\n"},
      {Region(0x10, 0x10, "p", Region::Pivrax),
       "    [       10,        10] {        1} Pivrax p\n"},
      {Region(0, 0, "r", Region::Root), "    [        0,         0] {        1} Root   r\n"},
      {Region(0, 0, "g", Region::Gap), "    [        0,         0] {        1} Gap    g\n"},
      {Region(0, 0, "a", Region::Arch), "    [        0,         0] {        1} Arch   a\n"},
      {Region(0, 0, "i", Region::Info), "    [        0,         0] {        1} Info   i\n"},
  };
  for (const Line_case& c : cases) {
    auto r = run_isolated([&] { c.region.print_line(); });
    EXPECT_EQ(r.console, crlf(c.expected));
  }
}

}  // namespace
