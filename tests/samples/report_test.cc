// The kernel report on the host: the lines for hand-filled records, the
// bounds it keeps while walking them, and the text formatting beneath it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "format.h"
#include "layout.h"
#include "report.h"

using namespace sample_layout;

namespace {

// Shared by the tests in this file; report() empties it first, so anything still needed from an
// earlier run must be checked or copied before calling it.
std::string collected;
void collect(const char* text) { collected += text; }

std::string report(const uint8_t* kip, const uint8_t* options) {
  collected.clear();
  write_report(kip, options, collect);
  return collected;
}

// Record addresses differ from run to run, so the expected lines are built from them. snprintf
// keeps the expectation independent of the formatting code under test.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// rfind with position 0 can match only at the start of the line, so this selects by prefix and not
// by any occurrence.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Little-endian like the records: 0x87014444 with width 4 is stored as 44 44 01 87. There is no
// bounds check, so the caller must pass a field with room for width bytes.
void put(uint8_t* p, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * i));
}

// A KIP page at the end of a mapping, followed by an inaccessible page, so
// that any read past the KIP faults.
class Guarded_page {
 public:
  Guarded_page() {
    long page = sysconf(_SC_PAGESIZE);
    // With 4 KiB host pages this maps 12 KiB: one spare page, the KIP page at 4 KiB, and the guard
    // at 8 KiB. The KIP's last byte therefore touches the inaccessible page.
    _size = size_t(page) + 2 * kip_size;
    void* m = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _base = static_cast<uint8_t*>(m);
    mprotect(_base + _size - size_t(page), size_t(page), PROT_NONE);
    kip = _base + _size - size_t(page) - kip_size;
  }
  ~Guarded_page() { munmap(_base, _size); }
  uint8_t* kip;

 private:
  uint8_t* _base;
  size_t _size;
};

// The block and its records hold the addresses of other members of the same object, so it must be
// used where it was built; a copy would still point into the original.
struct Records {
  alignas(4096) uint8_t kip[kip_size] = {};
  uint8_t options[options_size] = {};
  uint8_t mbi[mbi_header_size + 3 * mbi_record_size] = {};
  char cmdline0[32] = "kernel -serial_esc";
  // Holds a quote, a tab and a backslash, which the report must print as \", \x09 and \\.
  char cmdline1[32] = "task \"q\"\t\\";

  Records() {
    put(kip + kip_magic_offset, kip_magic, 4);
    put(kip + kip_version_offset, 0x87014444, 4);
    // The position counts in units of 16 bytes: 0x80 * 16 = 0x800, where the strings are copied
    // below.
    kip[kip_strings_pos_offset] = 0x80;
    kip[kip_node_offset] = 1;
    put(kip + kip_root_pager_offset, 0x80a00000, 8);
    put(kip + kip_root_task_offset, 0x80c00010, 8);
    // 64 descriptors of 16 bytes from 0x400 end at 0x800, exactly where the strings begin. Only
    // two are filled, so the zero third one ends the list.
    put(kip + kip_desc_room_offset, 64, 4);
    put(kip + kip_desc_offset_offset, 0x400, 4);
    put(kip + 0x400, 0x80200001, 8);
    put(kip + 0x408, 0xbc1fffff, 8);
    put(kip + 0x410, 0x8040017e, 8);
    put(kip + 0x418, 0x80400fff, 8);
    put(kip + kip_mbi_offset, reinterpret_cast<uintptr_t>(mbi), 8);
    std::memcpy(kip + kip_platform_offset, "s32g", 4);
    // The explicit final zero and the literal's own terminator together form the empty string that
    // closes the list; sizeof copies both.
    const char strings[] = "Version 9\0arm:hyp\0utest_opts=abc   \0";
    std::memcpy(kip + 0x800, strings, sizeof strings);
    // These are the first and the last entry of id_registers. The ones in between stay zero, so
    // the expected text can generate them in a loop.
    put(kip + 0x1F8, 0x410fd034, 8);  // MIDR_EL1
    put(kip + 0x2F0, 0x20, 8);        // ID_AA64PFR1_EL1

    std::memcpy(options, options_magic, 4);
    put(options + options_version_offset, 4, 4);
    put(options + options_flags_offset, 0x720002, 4);
    put(options + options_kmemsize_offset, 65536, 4);
    // Every byte gets a different value, so a wrong order or length shows up in the uart line.
    for (unsigned i = 0; i < options_uart_size; ++i) options[options_uart_offset + i] = uint8_t(i);
    // Needs more than 32 bits, so a report that cut the address to its low half would fail.
    put(options + options_release_offset, 0x80000fff8, 8);
    std::memcpy(options + options_jdb_cmd_offset, "abc", 4);
    put(options + options_tbuf_entries_offset, 1024, 4);
    put(options + options_out_buf_offset, 7, 4);
    put(options + options_node_offset, 1, 4);

    uint8_t* rec = mbi + mbi_header_size;
    put(mbi + mbi_mods_ptr_offset, reinterpret_cast<uintptr_t>(rec), 8);
    put(mbi + mbi_mods_count_offset, 3, 4);
    auto fill = [&](unsigned i, uint64_t flags, uint64_t start, uint64_t end, const void* cmd) {
      uint8_t* r = rec + i * mbi_record_size;
      put(r + mbi_record_flags_offset, flags, 8);
      put(r + mbi_record_start_offset, start, 8);
      put(r + mbi_record_end_offset, end, 8);
      put(r + mbi_record_cmdline_offset, reinterpret_cast<uintptr_t>(cmd), 8);
    };
    fill(0, 1, 0x81300000, 0x81310000, cmdline0);
    fill(1, 3, 0x81310000, 0x81310123, cmdline1);
    // An empty range without a command line: the null pointer must be printed as none and not
    // followed.
    fill(2, 0, 0x81400000, 0x81400000, nullptr);
  }
};

}  // namespace

// Every field of hand-filled records appears as one line, in this order.
TEST(Sample_report, reports_every_field) {
  Records r;
  // The whole text is compared, so a missing, extra or reordered line fails the test.
  std::string expected =
      "KERNEL REPORT BEGIN\n"
      "kip.address: " + hex(r.kip) + "\n"
      "kip.magic: 0x4be67155\n"
      "kip.version: 0x87014444\n"
      "kip.node: 1\n"
      "kip.desc_offset: 0x400\n"
      "kip.desc_room: 64\n"
      "desc[0]: type=0x1 sub=0 flag=0 start=0x80200000 last=0xbc1fffff\n"
      "desc[1]: type=0xe sub=7 flag=1 start=0x80400000 last=0x80400fff\n"
      "desc.count: 2\n"
      "kip.root_pager_entry: 0x80a00000\n"
      "kip.root_task_entry: 0x80c00010\n"
      "kip.mbi: " + hex(r.mbi) + "\n"
      "mbi.mods_ptr: " + hex(r.mbi + 48) + "\n"
      "mbi.mods_count: 3\n"
      "mbi[0]: flags=0x1 start=0x81300000 end=0x81310000 cmdline=\"kernel -serial_esc\"\n"
      "mbi[1]: flags=0x3 start=0x81310000 end=0x81310123 cmdline=\"task \\\"q\\\"\\x09\\\\\"\n"
      "mbi[2]: flags=0x0 start=0x81400000 end=0x81400000 cmdline=none\n"
      "kip.platform: \"s32g\"\n"
      "kip.version_string: \"Version 9\"\n"
      "kip.feature[0]: \"arm:hyp\"\n"
      "kip.feature[1]: \"utest_opts=abc   \"\n"
      "kip.utest_opts: \"abc   \"\n"
      "kip.feature_count: 2\n"
      "options.address: " + hex(r.options) + "\n"
      "options.magic: 0x55714b43\n"
      "options.version: 4\n"
      "options.node: 1\n"
      "options.flags: 0x720002\n"
      "options.kmemsize: 65536\n"
      "options.tbuf_entries: 1024\n"
      "options.out_buf: 7\n"
      "options.jdb_cmd: \"abc\"\n"
      "options.uart: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 "
      "18 19 1a 1b\n"
      "options.release_address: 0x80000fff8\n"
      "cpu.midr_el1: 0x410fd034\n";
  // Covers index 1 up to the last but one; the first and last registers have non-zero values and
  // are written out by hand.
  for (size_t i = 1; i + 1 < std::size(id_registers); ++i)
    expected += std::string("cpu.") + id_registers[i].name + ": 0x0\n";
  expected += "cpu.id_aa64pfr1_el1: 0x20\n"
              "KERNEL REPORT END\n";
  EXPECT_EQ(report(r.kip, r.options), expected);
}

// The four-argument form adds the exception level as the last cpu line.
TEST(Sample_report, current_el_line_comes_last) {
  Records r;
  collected.clear();
  write_report(r.kip, r.options, collect, 2);
  std::string tail = "cpu.id_aa64pfr1_el1: 0x20\ncpu.current_el: 2\nKERNEL REPORT END\n";
  // If the text were shorter than the tail, the subtraction below would wrap around, so the test
  // stops here instead.
  ASSERT_GE(collected.size(), tail.size());
  EXPECT_EQ(collected.substr(collected.size() - tail.size()), tail);
  // Runs last because report() clears the collected text that the tail check reads.
  EXPECT_TRUE(lines_with(report(r.kip, r.options), "cpu.current_el").empty());
}

// Without a module info block, or without records, no record lines appear;
// more than 128 records are cut to 128.
TEST(Sample_report, module_info_block_bounds) {
  struct Case {
    const char* what;
    bool no_mbi;
    bool no_records;
    uint32_t count;
    size_t record_lines;
  };
  const Case cases[] = {
      {.what = "no block", .no_mbi = true, .no_records = false, .count = 3, .record_lines = 0},
      {.what = "no records", .no_mbi = false, .no_records = true, .count = 3, .record_lines = 0},
      {.what = "empty", .no_mbi = false, .no_records = false, .count = 0, .record_lines = 0},
      {.what = "too many", .no_mbi = false, .no_records = false, .count = 500,
       .record_lines = 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    // Room for exactly the maximum number of zeroed records, replacing the three in r. With a
    // count of 500, only the cut at 128 keeps the walk inside this vector.
    std::vector<uint8_t> many(mbi_max_records * mbi_record_size);
    put(r.mbi + mbi_mods_ptr_offset, reinterpret_cast<uintptr_t>(many.data()), 8);
    put(r.mbi + mbi_mods_count_offset, c.count, 4);
    // These overrides come after the normal values. The count stays 3 in both cases, so the null
    // pointer alone must suppress the records.
    if (c.no_records) put(r.mbi + mbi_mods_ptr_offset, 0, 8);
    if (c.no_mbi) put(r.kip + kip_mbi_offset, 0, 8);
    std::string text = report(r.kip, r.options);
    EXPECT_EQ(lines_with(text, "mbi[").size(), c.record_lines);
    // The count line belongs to the block and not to its records, so it disappears only when the
    // block itself is absent.
    EXPECT_EQ(lines_with(text, "mbi.mods_count").size(), c.no_mbi ? 0u : 1u);
  }
}

// Descriptors end at the first all-zero one, at the room's end, or at the
// page's end, whichever comes first; nothing behind the page is read.
TEST(Sample_report, descriptor_walk_bounds) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t room;
    unsigned filled;
    size_t count;
  };
  // In the page-end case the offset is 4064, leaving space for two descriptors although the room
  // says 64. In the last case 0xFFFFFFF0 plus 16 wraps to 0 in 32 bits, so a check on such a sum
  // would wrongly accept it; nothing is filled because the offset lies outside the page.
  const Case cases[] = {
      {.what = "zero ends", .offset = 0x400, .room = 64, .filled = 3, .count = 3},
      {.what = "room ends", .offset = 0x400, .room = 2, .filled = 3, .count = 2},
      {.what = "page ends", .offset = kip_size - 32, .room = 64, .filled = 2, .count = 2},
      {.what = "no room", .offset = 0x400, .room = 0, .filled = 3, .count = 0},
      {.what = "beyond page", .offset = 0xFFFFFFF0, .room = 64, .filled = 0, .count = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded_page g;
    std::memset(g.kip, 0, kip_size);
    put(g.kip + kip_desc_offset_offset, c.offset, 4);
    put(g.kip + kip_desc_room_offset, c.room, 4);
    // Only the first word is set. A descriptor whose second word is zero must still count, since
    // the list ends only at one that is zero throughout.
    for (unsigned i = 0; i < c.filled; ++i) put(g.kip + c.offset + 16 * i, 0x1001 + i, 8);
    std::string text = report(g.kip, nullptr);
    EXPECT_EQ(lines_with(text, "desc[").size(), c.count);
    // The count line is expected even when no descriptor is listed, so indexing the first match
    // relies on it being printed.
    EXPECT_EQ(lines_with(text, "desc.count: ")[0], "desc.count: " + std::to_string(c.count));
  }
}

// A string list that runs into the page's end is shown up to there.
TEST(Sample_report, strings_stop_at_page_end) {
  Guarded_page g;
  // Filling the page with text leaves no terminator anywhere near its end. The descriptor room and
  // the block pointer must then be zeroed, or the x bytes would be taken for a huge count and an
  // address to follow.
  std::memset(g.kip, 'x', kip_size);
  put(g.kip + kip_desc_room_offset, 0, 4);
  put(g.kip + kip_mbi_offset, 0, 8);
  // 0xFF * 16 = 4080, so 16 bytes remain before the guard page, and the version string must be
  // exactly those.
  g.kip[kip_strings_pos_offset] = 0xFF;
  std::string text = report(g.kip, nullptr);
  EXPECT_EQ(lines_with(text, "kip.version_string: ")[0],
            "kip.version_string: \"" + std::string(16, 'x') + "\"");
  EXPECT_EQ(lines_with(text, "kip.feature_count: ")[0], "kip.feature_count: 0");
  EXPECT_EQ(lines_with(text, "options: none").size(), 1u);
}

// Numbers come out as lowercase hex with "0x" or as plain decimal.
TEST(Sample_format, numbers) {
  struct Case {
    uint64_t value;
    const char* hex;
    const char* dec;
  };
  const Case cases[] = {
      {.value = 0, .hex = "0x0", .dec = "0"},
      {.value = 9, .hex = "0x9", .dec = "9"},
      {.value = 0xabc, .hex = "0xabc", .dec = "2748"},
      {.value = 0x80400000, .hex = "0x80400000", .dec = "2151677952"},
      {.value = ~0ull, .hex = "0xffffffffffffffff", .dec = "18446744073709551615"},
  };
  for (const Case& c : cases) {
    // The longest result is the 20-digit decimal of the largest 64-bit value plus its terminator,
    // 21 bytes.
    char buf[24];
    // The returned length excludes the terminator. The buffer is reused for the decimal form, so
    // each call must terminate its own text.
    EXPECT_EQ(format_hex(buf, c.value), std::strlen(c.hex));
    EXPECT_STREQ(buf, c.hex);
    EXPECT_EQ(format_dec(buf, c.value), std::strlen(c.dec));
    EXPECT_STREQ(buf, c.dec);
  }
}

// Long text reaches the sink whole, in fragments; quoted text stops at its
// bound and escapes what would upset a terminal or a parser.
TEST(Sample_format, text_out_fragments_and_quoting) {
  collected.clear();
  std::string long_text(1000, 'a');
  {
    // The inner scope ends the object before the collected text is compared.
    Text_out o(collect);
    o.text(long_text.c_str()).end_line();
    // The bound of 64 exceeds the first text, so only escaping shows there; the bound of 3 cuts
    // the second to abc, still with its closing quote.
    o.quoted("ab\"\\\x7f\x01", 64).text(" ").quoted("abcdef", 3).end_line();
  }
  EXPECT_EQ(collected, long_text + "\n\"ab\\\"\\\\\\x7f\\x01\" \"abc\"\n");
}
