// Finding an option as a whole word and reading sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "cmdline.h"

namespace {

struct Find_case {
  const char* text;
  const char* key;
  long position;  // -1: none
};

// In "--wait -wait" the match at 1 follows a '-', which is no blank, so the search has to go on to
// the one at 7.
const Find_case find_cases[] = {
    {.text = "-wait", .key = "-wait", .position = 0},
    {.text = "kickstage -wait", .key = "-wait", .position = 10},
    // Only the start is tested: letters behind the key still count.
    {.text = "kickstage -waiting", .key = "-wait", .position = 10},
    // Behind a letter it does not count; a later one behind a blank does.
    {.text = "x-wait -wait", .key = "-wait", .position = 7},
    {.text = "x-wait", .key = "-wait", .position = -1},
    {.text = "a\t-wait", .key = "-wait", .position = 2},
    {.text = "a\n-wait", .key = "-wait", .position = 2},
    {.text = "a\v-wait", .key = "-wait", .position = 2},
    {.text = "a\f-wait", .key = "-wait", .position = 2},
    {.text = "a\r-wait", .key = "-wait", .position = 2},
    {.text = "--wait -wait", .key = "-wait", .position = 7},
    {.text = "", .key = "-wait", .position = -1},
    {.text = "-wai", .key = "-wait", .position = -1},
    {.text = "-mem=1M@0-mem=2M@0", .key = "-mem=", .position = 0},
};

TEST(Cmdline, FindOptionCountsOnlyWordStarts) {
  for (const Find_case& c : find_cases) {
    const char* found = find_option(c.text, c.key);
    long position = found ? long(found - c.text) : -1;
    EXPECT_EQ(position, c.position) << '"' << c.text << "\" " << c.key;
  }
  // A null text is allowed and holds no option.
  EXPECT_EQ(find_option(nullptr, "-wait"), nullptr);
}

// The plain text search behind the option lookups answers as strstr does.
TEST(Cmdline, FindTextAnswersAsStrstr) {
  // Among these are a text that ends inside the key, a partial match after which the search must
  // restart one character on ("aab" with "ab"), and an empty key, which strstr finds at the start
  // of the text.
  const std::pair<const char*, const char*> cases[] = {
      {"-comport 1", "-comport"}, {"a -comspeed", "-comspeed"}, {"-comir", "-comirq"},
      {"aab", "ab"},              {"abab", "bab"},              {"", ""},
      {"abc", ""},                {"", "a"},                    {"xx-jdb_cmd", " -jdb_cmd"},
      {"a -jdb_cmd=g", " -jdb_cmd"}};
  // The pointers are compared, so the position has to agree and not just the text found there.
  for (const auto& [text, key] : cases)
    EXPECT_EQ(find_text(text, key), strstr(text, key)) << '"' << text << "" "" << key << '"';
}

// consumed is the number of characters read, including blanks in front and a suffix that was
// applied.
struct Size_case {
  const char* text;
  bool error;
  uint64_t value;
  unsigned consumed;
};

// M and G count only as capitals, K in both cases: "256m@0" gives 256 and leaves "m@0".
// 0x400000000G is 2^34 shifted by 30, which is 2^64 and so 0, without an error. A number of all
// ones is reported as an error even where it fits, as with "-1", and the suffix behind an
// overflowing number is not consumed.
const Size_case size_cases[] = {
    {.text = "256M@0", .error = false, .value = 256ull << 20, .consumed = 4},
    {.text = "256m@0", .error = false, .value = 256, .consumed = 3},
    {.text = "2G", .error = false, .value = 2ull << 30, .consumed = 2},
    {.text = "2g", .error = false, .value = 2, .consumed = 1},
    {.text = "4K", .error = false, .value = 4096, .consumed = 2},
    {.text = "4k", .error = false, .value = 4096, .consumed = 2},
    {.text = "0x10000000@", .error = false, .value = 0x10000000, .consumed = 10},
    {.text = "010", .error = false, .value = 8, .consumed = 3},
    {.text = "  12", .error = false, .value = 12, .consumed = 4},
    {.text = "+7", .error = false, .value = 7, .consumed = 2},
    {.text = "-2", .error = false, .value = ~0ull - 1, .consumed = 2},
    {.text = "@", .error = false, .value = 0, .consumed = 0},
    {.text = "", .error = false, .value = 0, .consumed = 0},
    // Shifting drops what overflows 64 bits.
    {.text = "0x400000000G", .error = false, .value = 0, .consumed = 12},
    {.text = "0xffffffffffffffff", .error = true, .value = ~0ull, .consumed = 18},
    {.text = "99999999999999999999M", .error = true, .value = ~0ull, .consumed = 20},
    {.text = "-1", .error = true, .value = ~0ull, .consumed = 2},
};

TEST(Cmdline, ParseSizeReadsNumberAndSuffix) {
  for (const Size_case& c : size_cases) {
    // No row expects this start value, so a parse_size that leaves value unset shows up, also for
    // empty text and on errors.
    uint64_t value = 12345;
    const char* rest = nullptr;
    bool error = parse_size(c.text, &value, &rest);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(rest - c.text, long(c.consumed)) << c.text;
  }
}

}  // namespace
