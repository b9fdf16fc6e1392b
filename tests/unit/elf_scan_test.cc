// Planning an image: whether it runs at its link address or is shifted, and
// the regions its segments reserve.
#include <gtest/gtest.h>

#include "elf_builder.h"
#include "elf_loader.h"
#include "isolate.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

// An image of one text segment with some bss and, optionally, a dynamic
// section, linked at link.
Builder image_at(uint64_t link, uint64_t align = 0x1000, bool dynamic = true) {
  Builder b;
  b.entry = link + 0x40;
  b.load(link, 0x1800, pattern(0x1000), align);
  b.load(link + 0x2000, 0x1000, {}, align);
  b.segments.back().flags = Pf_r | Pf_w;
  if (dynamic)
    b.header(Pt_dynamic, link + 0x800, 0x100);
  return b;
}

struct Shift_case {
  const char* name = "";
  uint64_t link = 0;
  uint64_t align = 0x1000;
  bool reloc = false;        // a "reloc" attribute with a value
  bool empty_reloc = false;  // a "reloc" attribute without a value
  bool dynamic = true;
  uint64_t min_align = 0;
  Region::Type type = Region::Root;
  uint64_t expected_base = 0;  // where the first segment lands
};

class ElfScan : public Phys_memory_test<Ram_begin, Ram_size> {};

// The relocation decision: only an image with a dynamic section that must
// move (asked to, outside RAM, or over used memory) is shifted, to the lowest
// free place at its alignment, or at 2 MiB for a kernel aligned below that.
TEST_F(ElfScan, RelocationDecision) {
  const Shift_case cases[] = {
      {.name = "fits, no reloc", .link = 0x80200000, .align = 0x1000, .dynamic = true,
       .type = Region::Kern, .expected_base = 0x80200000},
      {.name = "fits, reloc: shifted anyway", .link = 0x80300000, .align = 0x1000, .reloc = true,
       .dynamic = true, .type = Region::Root, .expected_base = 0x80100000},
      {.name = "fits, empty reloc value", .link = 0x80300000, .align = 0x1000,
       .empty_reloc = true, .dynamic = true, .type = Region::Root, .expected_base = 0x80300000},
      {.name = "over the loader", .link = 0x80000000, .align = 0x10000, .dynamic = true,
       .type = Region::Pivrax, .expected_base = 0x80100000},
      {.name = "outside RAM: shifted down", .link = 0x90000000, .align = 0x1000, .dynamic = true,
       .type = Region::Root, .expected_base = 0x80100000},
      {.name = "outside RAM, no dynamic section", .link = 0x90000000, .align = 0x1000,
       .reloc = true, .dynamic = false, .type = Region::Root, .expected_base = 0x90000000},
      {.name = "kernel aligned below 2 MiB", .link = 0x90000000, .align = 0x1000, .dynamic = true,
       .min_align = 0x200000, .type = Region::Kern, .expected_base = 0x80200000},
      {.name = "kernel aligned at 4 MiB", .link = 0x90000000, .align = 0x400000, .dynamic = true,
       .min_align = 0x200000, .type = Region::Kern, .expected_base = 0x80400000},
  };
  for (const Shift_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram_with_loader();
      std::string attrs;
      const uint8_t* a = nullptr;
      if (c.reloc)
        a = attr_block(attrs, {{"nodes", "0"}, {"reloc", "1"}});
      else if (c.empty_reloc)
        a = attr_block(attrs, {{"reloc", ""}});
      Module_view v = place_module(Module_at, image_at(c.link, c.align, c.dynamic).build(),
                                   "image", a);
      uint64_t offset = 7;
      scan_image(v, c.type, &offset, 0, c.min_align);
      host::child_report(hex(offset) + "\n" + describe_regions());
    });
    ASSERT_EQ(r.end, End::Returned) << c.name << r.console;
    EXPECT_EQ(r.console, "  Scanning image\r\n") << c.name;
    uint64_t offset = c.expected_base - c.link;
    unsigned sub = c.type == Region::Root ? 7 : 0;
    int flag = c.type != Region::Kern;
    char seg[200];
    snprintf(seg, sizeof seg, "[%llx,%llx] %u/%u/%d image\n[%llx,%llx] %u/%u/%d image\n",
             (unsigned long long)c.expected_base, (unsigned long long)(c.expected_base + 0x17ff),
             unsigned(c.type), sub, flag, (unsigned long long)(c.expected_base + 0x2000),
             (unsigned long long)(c.expected_base + 0x2fff), unsigned(c.type), sub, flag);
    std::string loader = "[80000000,800fffff] 3/0/0 .kickstage\n";
    std::string report = r.report;
    EXPECT_EQ(report.substr(0, report.find('\n')), hex(offset)) << c.name;
    EXPECT_NE(report.find(seg), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find(loader), std::string::npos) << c.name;
  }
}

// With no free place for a shifted image the boot stops.
TEST_F(ElfScan, NoFreeMemoryForShiftedImage) {
  auto r = run_isolated([] {
    setup_ram_with_loader();
    regions.add(Region(Loader_end, Module_at - 1, ".fill", Region::Arch));
    Builder b = image_at(0x90000000);
    b.segments[1].mem_size = 0x300000;
    Module_view v = place_module(Module_at, b.build(), "big");
    uint64_t offset;
    scan_image(v, Region::Root, &offset, 0, 0);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, "  Scanning big\r\nNot enough free memory to load binary\r\n" + Reboot_prompt);
}

// A program whose entry point lies in none of its load segments (past the
// last byte, below or far behind the image, with no load segment at all) is stopped
// at the scan, naming it, before anything is moved or started.
TEST_F(ElfScan, EntryPointOutsideTheLoadSegmentsStops) {
  const struct {
    const char* what;
    uint64_t entry;
    bool loads;
    const char* line;
  } cases[] = {
      {"one past the text segment", 0x90001800, true, "0x90001800"},
      {"far behind the image", 0x91000800, true, "0x91000800"},
      {"below the image", 0x8fffffff, true, "0x8fffffff"},
      {"no load segment", 0x90000000, false, "0x90000000"},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      setup_ram_with_loader();
      Builder b = image_at(0x90000000);
      b.entry = c.entry;
      if (!c.loads)
        b.segments.erase(b.segments.begin(), b.segments.begin() + 2);
      Module_view v = place_module(Module_at, b.build(), "task.elf");
      uint64_t offset;
      scan_image(v, Region::Root, &offset, 0, 0);
      host::child_report("scanned");
    });
    EXPECT_EQ(r.end, End::Halted) << c.what;
    EXPECT_EQ(r.console, std::string("  Scanning task.elf\r\nProgram task.elf: its entry point ") + c.line +
                             " lies outside its load segments\r\n" + Reboot_prompt)
        << c.what;
  }
  // The last byte of the text segment and the bss are inside.
  for (uint64_t entry : {0x900017ffull, 0x90002000ull}) {
    auto r = run_isolated([&] {
      setup_ram_with_loader();
      Builder b = image_at(0x90000000);
      b.entry = entry;
      Module_view v = place_module(Module_at, b.build(), "task.elf");
      uint64_t offset;
      scan_image(v, Region::Root, &offset, 0, 0);
    });
    EXPECT_EQ(r.end, End::Returned) << std::hex << entry << r.console;
  }
}

// A segment over used memory that cannot be shifted (no dynamic section) is
// reported with both regions and the list, and stops the boot.
TEST_F(ElfScan, OverlapWithUsedRegion) {
  auto r = run_isolated([] {
    setup_ram_with_loader();
    std::string attrs;
    Builder b;
    b.load(0x800ff000, 0x2000, pattern(0x100));
    Module_view v = place_module(Module_at, b.build(), "root", attr_block(attrs, {{"reloc", "y"}}));
    uint64_t offset;
    scan_image(v, Region::Root, &offset, 0, 0);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console,
            "  Scanning root\r\n"
            "  New region for list regions:\t    [ 800ff000,  80100fff] {     2000} Root   root\r\n"
            "  overlaps with:         \t    [ 80000000,  800fffff] {   100000} Boot   kickstage\r\n"
            "Regions of list 'regions'\r\n"
            "    [ 80000000,  800fffff] {   100000} Boot   kickstage\r\n"
            "    [ 80600000,  8060017f] {      180} Boot   Module\r\n"
            "region overlap\r\n" + Reboot_prompt);
}

// Module data under a segment is no reason to shift and no overlap: the
// modules are moved away before the copy.
TEST_F(ElfScan, SegmentOverModuleDataIsAccepted) {
  auto r = run_isolated([] {
    setup_ram_with_loader();
    Module_view v = place_module(Module_at, image_at(Module_at).build(), "self");
    uint64_t offset = 7;
    scan_image(v, Region::Kern, &offset, 0, 0x200000);
    host::child_report(hex(offset) + "\n" + describe_regions());
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.console, "  Scanning self\r\n");
  EXPECT_EQ(r.report,
            "0\n"
            "[80000000,800fffff] 3/0/0 .kickstage\n"
            "[80600000,806017ff] 1/0/0 self\n"
            "[80600000,806010ef] 3/0/0 <module>\n"
            "[80602000,80602fff] 1/0/0 self\n");
}

// Headers of memory size 0 and non-load headers reserve nothing.
TEST_F(ElfScan, OnlyLoadSegmentsWithMemoryReserve) {
  auto r = run_isolated([] {
    setup_ram_with_loader();
    Builder b;
    b.load(0x80200000, 0x1000, pattern(0x10));
    b.load(0x80300000, 0, {});
    b.header(Pt_kip, 0x80200000, 0x1000);
    Module_view v = place_module(Module_at, b.build(), "k");
    uint64_t offset = 7;
    scan_image(v, Region::Kern, &offset, 0, 0x200000);
    host::child_report(hex(offset) + "\n" + describe_regions());
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.report,
            "0\n"
            "[80000000,800fffff] 3/0/0 .kickstage\n"
            "[80200000,80200fff] 1/0/0 k\n"
            "[80600000,806000ff] 3/0/0 <module>\n");
}

}  // namespace
