// Finding each node's kernel info page: through the kernel's KIP header, or
// by the magic on a page boundary of a Kern region; and handing the first
// node's version strings to further nodes.
#include <gtest/gtest.h>

#include <cstring>

#include "phys.h"
#include "elf_builder.h"
#include "init_kip.h"
#include "kernel_options.h"
#include "isolate.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

constexpr uint64_t Kip_at = 0x80400000;

uq_kernel_info_t* kip_at(uint64_t addr) { return phys_to<uq_kernel_info_t>(addr); }

struct Elf_case {
  const char* name = "";
  uint64_t segment_size = 0;
  uint64_t offset = 0;       // kernel load offset
  unsigned node = 0;
  uint64_t expected = 0;     // 0: none
};

class KipFind : public Phys_memory_test<Ram_begin, Ram_size> {};

// The candidates are whole pages of the KIP segment with at least 760 bytes
// left; the first whose node byte matches is the node's page.
TEST_F(KipFind, ThroughTheKipHeader) {
  const Elf_case cases[] = {
      {.name = "first page", .segment_size = 0x2000, .node = 0, .expected = Kip_at},
      {.name = "second page", .segment_size = 0x2000, .node = 1, .expected = Kip_at + 0x1000},
      {.name = "no such node", .segment_size = 0x2000, .node = 2},
      {.name = "700 bytes left: not a candidate", .segment_size = 4096 + 700, .node = 1},
      {.name = "760 bytes left", .segment_size = 4096 + 760, .node = 1,
       .expected = Kip_at + 0x1000},
      {.name = "segment too short for one", .segment_size = 759, .node = 0},
      {.name = "shifted kernel", .segment_size = 0x2000, .offset = 0x100000, .node = 1,
       .expected = Kip_at + 0x101000},
  };
  for (const Elf_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      reserve_loaded_kernel(0x80200000 + c.offset, 0x804fffff + c.offset);
      for (uint64_t page = 0; page < 2; ++page)
        kip_at(Kip_at + c.offset + page * 0x1000)->node = uint8_t(page);
      Builder b;
      b.load(0x80200000, 0x300000, {});
      b.header(Pt_kip, Kip_at, c.segment_size);
      auto file = b.build();
      Module_view v = place_module(Module_at, file, "kernel", nullptr, false);
      host::child_report(hex(loader_to_phys(find_kip(v, c.offset, c.node))));
    });
    ASSERT_EQ(r.end, End::Returned) << c.name << r.console;
    EXPECT_EQ(r.report, hex(c.expected)) << c.name;
    std::string line = c.expected ? "  found node " + std::to_string(c.node) +
                                        " kernel info page (via ELF) at 0x" + hex(c.expected) + "\r\n"
                                  : "";
    EXPECT_EQ(r.console, line) << c.name;
  }
}

struct Magic_case {
  const char* name = "";
  uint64_t magic_at = 0;
  Region::Type type = Region::Kern;
  uint64_t expected = 0;  // 0: the boot stops
};

// Without a KIP header the magic is looked for on the page boundaries of
// Kern regions only, and the node is not checked.
TEST_F(KipFind, ByMagicInKernRegions) {
  const Magic_case cases[] = {
      {.name = "page boundary", .magic_at = 0x80202000, .expected = 0x80202000},
      {.name = "first page after an unaligned begin", .magic_at = 0x80201000,
       .expected = 0x80201000},
      {.name = "unaligned magic", .magic_at = 0x80202010},
      {.name = "below the first boundary", .magic_at = 0x80200800},
      {.name = "not a Kern region", .magic_at = 0x80202000, .type = Region::Root},
  };
  for (const Magic_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      regions.add(Region(0x80200800, 0x80203fff, "kernel", c.type));
      uint32_t magic = UQ_KIP_MAGIC;
      memcpy(phys_to<void>(c.magic_at), &magic, 4);
      auto file = Builder().load(0x80200800, 0x3800, {}).build();
      Module_view v = place_module(Module_at, file, "kernel", nullptr, false);
      host::child_report(hex(loader_to_phys(find_kip(v, 0, 5))));
    });
    if (c.expected) {
      EXPECT_EQ(r.end, End::Returned) << c.name;
      EXPECT_EQ(r.report, hex(c.expected)) << c.name;
      EXPECT_EQ(r.console, "  found kernel info page at " + hex(c.expected) + "\r\n") << c.name;
    } else {
      EXPECT_EQ(r.end, End::Halted) << c.name;
      EXPECT_EQ(r.console,
                "could not find kernel info page, maybe your kernel is too old\r\n" + Reboot_prompt)
          << c.name;
    }
  }
}

// A module that is no ELF file is searched for the magic as well.
TEST_F(KipFind, InvalidElfFallsBackToMagic) {
  auto r = run_isolated([] {
    setup_ram(Ram_begin, Ram_size);
    regions.add(Region(0x80200000, 0x80203fff, "kernel", Region::Kern));
    kip_at(0x80203000)->magic = UQ_KIP_MAGIC;
    std::vector<uint8_t> junk(256, 0x11);
    Module_view v = place_module(Module_at, junk, "kernel", nullptr, false);
    host::child_report(hex(loader_to_phys(find_kip(v, 0, 0))));
  });
  EXPECT_EQ(r.report, "80203000");
}

// A further node's page gets the first node's strings up to the end of the
// list (the final empty text's zero byte is not copied) and their position.
TEST_F(KipFind, VersionStringsForFurtherNodes) {
  auto r = run_isolated([] {
    uq_kernel_info_t* first = kip_at(Kip_at);
    uq_kernel_info_t* second = kip_at(Kip_at + 0x1000);
    first->strings_pos = 0x40;
    const char strings[] = "Tembra 1.0\0feature:x\0utest_opts=abcd\0";
    memcpy(reinterpret_cast<uint8_t*>(first) + 0x400, strings, sizeof strings);
    memset(reinterpret_cast<uint8_t*>(second) + 0x400, 0xee, 0x40);
    copy_kip_version_strings(first, second);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(second) + 0x400;
    size_t n = sizeof strings - 1;  // without the zero byte ending the list
    host::child_report(std::to_string(second->strings_pos) + " " +
                       (memcmp(s, strings, n) == 0 ? "same" : "differ") + " " + hex(s[n]));
  });
  EXPECT_EQ(r.report, "64 same ee");
}

}  // namespace

namespace {

// A kernel loaded at 0x80200000 whose segments end at kernel_last, with one
// extra program header (type 0 for none), placed as a module.
Module_view loaded_kernel(uint64_t kernel_last, uint32_t header_type, uint64_t header_addr,
                          uint64_t header_size) {
  setup_ram(Ram_begin, Ram_size);
  reserve_loaded_kernel(0x80200000, kernel_last);
  Builder b;
  b.load(0x80200000, kernel_last + 1 - 0x80200000, {});
  if (header_type)
    b.header(header_type, header_addr, header_size);
  static std::vector<uint8_t> file;
  file = b.build();
  return place_module(Module_at, file, "kernel", nullptr, false);
}

// Kernel page headers that point outside the loaded kernel are not followed:
// nothing there is read or written.
TEST_F(KipFind, HeadersOutsideTheLoadedKernelAreNotFollowed) {
  const uint64_t nowhere = 0x7000000000;  // not mapped at all
  auto kip = run_isolated([&] {
    Module_view v = loaded_kernel(0x804fffff, Pt_kip, nowhere, 0x2000);
    host::child_report(hex(loader_to_phys(find_kip(v, 0, 0))));
  });
  EXPECT_EQ(kip.end, End::Returned);
  EXPECT_EQ(kip.report, "0");
  EXPECT_EQ(kip.console, "");

  auto options = run_isolated([&] {
    find_kernel_options(loaded_kernel(0x804fffff, Pt_options, nowhere, 384), 0, 0,
                        kip_at(0x80400000));
  });
  EXPECT_EQ(options.end, End::Halted);
  EXPECT_EQ(options.console.rfind("Cannot find node in kernel options page\r\n", 0), 0u)
      << options.console;

  // A record that is not word-aligned is no record (its 32-bit fields are
  // written whole).
  auto unaligned = run_isolated([&] {
    find_kernel_options(loaded_kernel(0x804fffff, Pt_options, 0x80410001, 384), 0, 0,
                        kip_at(0x80400000));
  });
  EXPECT_EQ(unaligned.end, End::Halted);
  EXPECT_EQ(unaligned.console.rfind("Cannot find node in kernel options page\r\n", 0), 0u);

  // The kernel ends with the KIP's page: no record behind it.
  auto behind_kip = run_isolated([&] {
    find_kernel_options(loaded_kernel(0x80400fff, 0, 0, 0), 0, 0, kip_at(0x80400000));
  });
  EXPECT_EQ(behind_kip.end, End::Halted);
  EXPECT_EQ(behind_kip.console.rfind("  assuming kernel options directly following the KIP.\r\n"
                                     "Could not find kernel options page\r\n",
                                     0),
            0u)
      << behind_kip.console;
}

}  // namespace
