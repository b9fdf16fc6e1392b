// Finding and checking each node's kernel options record, and the whole
// per-node step that fills it.
#include <gtest/gtest.h>

#include <cstring>

#include "phys.h"
#include "elf_builder.h"
#include "init_kip.h"
#include "isolate.h"
#include "kernel_options.h"
#include "platform_if.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

// The record area lies 64 KiB behind the KIP, and both fall inside the load segment 0x80200000 to
// 0x804fffff that kernel_with_options reserves. Keep them there when changing addresses, because a
// header that points outside the loaded kernel is not followed.
constexpr uint64_t Options_at = 0x80410000;
constexpr uint64_t Kip_at = 0x80400000;

Kernel_options* options_at(uint64_t addr) { return phys_to<Kernel_options>(addr); }

// Clears the whole record first, so its flags read 0 until the setup step writes them;
// FillsTheNodesRecord relies on that for node 0. The magic is four bytes without a terminating
// zero.
void make_record(Kernel_options* o, uint32_t node, uint32_t version = 4) {
  memset(o, 0, sizeof *o);
  memcpy(o->magic, "CKqU", 4);
  memcpy(&o->version, &version, 4);
  o->node = node;
}

// The kernel image, and its load segment reserved as loading leaves it.
Module_view kernel_with_options(uint64_t segment_size, uint64_t offset = 0) {
  // Only the reservation moves with the offset. The addresses in the ELF headers stay as linked,
  // so the code under test has to add the offset itself. The end is inclusive: 0x80200000 +
  // 0x300000 - 1 = 0x804fffff.
  init_region_lists(~0ull);
  reserve_loaded_kernel(0x80200000 + offset, 0x804fffff + offset);
  Builder b;
  b.load(0x80200000, 0x300000, {});
  b.header(Pt_kip, Kip_at, 0x1000);
  // Size 0 leaves the header out, which sends find_kernel_options to the page behind the KIP.
  if (segment_size)
    b.header(Pt_options, Options_at, segment_size);
  // Static, so that the file's bytes outlive this call and the returned view cannot dangle; the
  // next call replaces them.
  static std::vector<uint8_t> file;
  file = b.build();
  return place_module(Module_at, file, "kernel", nullptr, false);
}

struct Find_case {
  const char* name = "";
  uint64_t segment_size = 0;
  uint64_t offset = 0;
  unsigned node = 0;
  uint64_t expected = 0;  // 0: the boot stops
};

class KernelOptionsFind : public Phys_memory_test<Ram_begin, Ram_size> {};

// Records follow one another in the options segment; a candidate needs 192
// bytes of the segment, and the node must have one.
TEST_F(KernelOptionsFind, ThroughTheOptionsHeader) {
  // With 192 bytes per record, 384 bytes hold the candidates 0x80410000 and 0x804100c0. At 383
  // only 191 bytes remain behind the first record, so node 1 has no candidate.
  const Find_case cases[] = {
      {.name = "node 0", .segment_size = 384, .node = 0, .expected = Options_at},
      {.name = "node 1: second record", .segment_size = 384, .node = 1,
       .expected = Options_at + 192},
      {.name = "shifted kernel", .segment_size = 384, .offset = 0x100000, .node = 1,
       .expected = Options_at + 0x100000 + 192},
      {.name = "no record for the node", .segment_size = 384, .node = 2},
      {.name = "second record cut short", .segment_size = 383, .node = 1},
      {.name = "segment shorter than a record", .segment_size = 191, .node = 0},
  };
  for (const Find_case& c : cases) {
    // A failed lookup halts, so each case runs isolated: the halt comes back as r.end and the loop
    // can go on.
    auto r = run_isolated([&] {
      // Both records are written in full whatever the segment size, so the short-segment cases
      // fail because of the header's size and not for lack of a matching record.
      make_record(options_at(Options_at + c.offset), 0);
      make_record(options_at(Options_at + c.offset + 192), 1);
      Module_view v = kernel_with_options(c.segment_size, c.offset);
      Kernel_options* o = find_kernel_options(v, c.offset, c.node,
                                              phys_to<uq_kernel_info_t>(Kip_at));
      host::child_report(hex(loader_to_phys(o)));
    });
    if (c.expected) {
      ASSERT_EQ(r.end, End::Returned) << c.name << r.console;
      EXPECT_EQ(r.report, hex(c.expected)) << c.name;
      EXPECT_EQ(r.console, "  found node " + std::to_string(c.node) +
                               " kernel options (via ELF) at 0x" + hex(c.expected) + "\r\n")
          << c.name;
    } else {
      // The console must hold nothing but the message and the prompt, so a "found node" line
      // before the halt would fail the case.
      EXPECT_EQ(r.end, End::Halted) << c.name;
      EXPECT_EQ(r.console, "Cannot find node in kernel options page\r\n" + Reboot_prompt) << c.name;
    }
  }
}

// Without an options header the record is on the first page boundary at or
// behind the end of the KIP structure; its node is not compared.
TEST_F(KernelOptionsFind, FollowingTheKip) {
  // The structure takes 760 (0x2f8) bytes. A KIP at 0x80400e00 ends at 0x804010f8, which rounds up
  // to 0x80402000; one at 0x80400d08 ends exactly on 0x80401000, which is taken without skipping a
  // page.
  const struct {
    uint64_t kip;
    uint64_t expected;
  } cases[] = {
      {Kip_at, Kip_at + 0x1000},
      {Kip_at + 0x100, Kip_at + 0x1000},
      {Kip_at + 0xe00, Kip_at + 0x2000},
      {Kip_at + 0x1000 - 760, Kip_at + 0x1000},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      // No record is written in this test, yet an address comes back: this path does not look at
      // the magic either.
      Module_view v = kernel_with_options(0);
      Kernel_options* o =
          find_kernel_options(v, 0, 7, phys_to<uq_kernel_info_t>(c.kip));
      host::child_report(hex(loader_to_phys(o)));
    });
    EXPECT_EQ(r.report, hex(c.expected)) << hex(c.kip);
    EXPECT_EQ(r.console, "  assuming kernel options directly following the KIP.\r\n");
  }
}

// The magic and then the version must be what this loader fills.
TEST(KernelOptionsCheck, MagicAndVersion) {
  // The row with both fields wrong fixes the order of the checks: the magic's message must appear,
  // not the version's.
  const struct {
    const char* name;
    const char* magic;
    uint32_t version;
    const char* message;  // null: passes
  } cases[] = {
      {"good", "CKqU", 4, nullptr},
      {"wrong magic", "CKqV", 4, "Could not find kernel options page"},
      {"wrong magic and version", "UqKC", 3, "Could not find kernel options page"},
      {"version 3", "CKqU", 3, "Cannot boot kernel with incompatible options version: 3, need 4"},
      {"version 5", "CKqU", 5, "Cannot boot kernel with incompatible options version: 5, need 4"},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      Kernel_options o;
      make_record(&o, 0, c.version);
      // Replaces the good magic that make_record has just written; the version was passed in and
      // stays.
      memcpy(o.magic, c.magic, 4);
      check_kernel_options(&o);
    });
    if (!c.message) {
      EXPECT_EQ(r.end, End::Returned) << c.name;
      continue;
    }
    EXPECT_EQ(r.end, End::Halted) << c.name;
    EXPECT_EQ(r.console, std::string(c.message) + "\r\n" + Reboot_prompt) << c.name;
  }
}

class KernelOptionsSetup : public Phys_memory_test<Ram_begin, Ram_size> {};

// The per-node step: the command line, the platform's UART record and
// flags, and "-utest_opts=" into the node's KIP, on the node's own record.
TEST_F(KernelOptionsSetup, FillsTheNodesRecord) {
  auto r = run_isolated([] {
    make_record(options_at(Options_at), 0);
    make_record(options_at(Options_at + 192), 1);
    auto* kip = phys_to<uq_kernel_info_t>(Kip_at);
    // The position counts units of 16 bytes: 0x80 * 16 = 0x800, where the strings are copied next.
    kip->strings_pos = 0x80;
    // The 24 bytes include the literal's own zero byte, the empty string that ends the list.
    // "Tembra" and its zero take 7 bytes, so the placeholder starts at 0x807, where the report
    // reads it.
    memcpy(reinterpret_cast<char*>(kip) + 0x800, "Tembra\0utest_opts=____\0", 24);
    // 28 different values, so a copy that is shifted or cut short cannot compare equal.
    for (unsigned i = 0; i < 28; ++i)
      kernel_uart_config[i] = uint8_t(0xa0 + i);
    // The expected 0x700005 still holds these bits with bit 0 added, so the step must combine
    // flags rather than replace them.
    kernel_option_flags = 0x700004;
    Module_view v = kernel_with_options(384);
    // The value "xy" is shorter than the four placeholder characters; the rest keep their
    // underscores, giving "xy__".
    Kernel_options* o = setup_node_kernel_options(v, 0, 1, kip, "kernel -wait -utest_opts=xy");
    bool uart_ok = memcmp(&o->uart, kernel_uart_config, 28) == 0;
    // Node 0's flags are reported last and must still be 0, which shows that filling node 1 leaves
    // its neighbour's flags alone.
    host::child_report(hex(loader_to_phys(o)) + " " + hex(kernel_options_flags(o)) + " " +
                       (uart_ok ? "uart" : "no uart") + " " +
                       std::string(reinterpret_cast<char*>(kip) + 0x807) + " " +
                       hex(kernel_options_flags(options_at(Options_at))));
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.report, hex(Options_at + 192) + " 700005 uart utest_opts=xy__ 0");
  EXPECT_EQ(r.console, "  found node 1 kernel options (via ELF) at 0x" + hex(Options_at + 192) + "\r\n");
}

}  // namespace
