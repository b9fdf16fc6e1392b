// Copying an image into place: the loading line, the copy and zero fill,
// region naming, giving the file data back, and the fatal ends.
#include <gtest/gtest.h>

#include "phys.h"
#include "elf_builder.h"
#include "elf_loader.h"
#include "isolate.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

// Text (file data shorter than memory), a bss-only segment, a dynamic header.
Builder program(uint64_t link) {
  Builder b;
  b.entry = link + 0x40;
  b.load(link, 0x1800, pattern(0x1000, 3));
  b.load(link + 0x2000, 0x1000, {});
  b.header(Pt_dynamic, link + 0x800, 0x100);
  return b;
}

// What the copied image looks like at base: data, cleared tails, and the
// byte behind the last segment left alone.
std::string check_image(uint64_t base) {
  const uint8_t* p = phys_to<const uint8_t>(base);
  auto data = pattern(0x1000, 3);
  if (memcmp(p, data.data(), data.size()) != 0)
    return "data differ";
  for (uint64_t i = 0x1000; i < 0x1800; ++i)
    if (p[i] != 0)
      return "tail not cleared at " + hex(i);
  if (p[0x1800] != 0xaa)
    return "cleared past the segment";
  for (uint64_t i = 0x2000; i < 0x3000; ++i)
    if (p[i] != 0)
      return "bss not cleared at " + hex(i);
  if (p[0x3000] != 0xaa)
    return "cleared past the bss";
  return "ok";
}

struct Load_case {
  const char* name = "";
  uint64_t link = 0;
  bool reloc = false;
  const char* line = "";  // the loading line
  uint64_t base = 0;      // where the image lands
};

class ElfLoad : public Phys_memory_test<Ram_begin, Ram_size> {};

// Scan, move the module data as the packing does, load: the segments land
// at their link address or shifted, the entry moves with them, the loading
// line shows the signed offset, and the file data are given back.
TEST_F(ElfLoad, ScanMoveAndLoad) {
  const Load_case cases[] = {
      {.name = "at link address", .link = 0x80200000, .line = "  Loading prog\r\n",
       .base = 0x80200000},
      {.name = "shifted up", .link = 0x80000000, .reloc = true,
       .line = "  Loading prog (offset +0x100000)\r\n", .base = 0x80100000},
      {.name = "shifted down", .link = 0x80500000, .reloc = true,
       .line = "  Loading prog (offset -0x400000)\r\n", .base = 0x80100000},
  };
  for (const Load_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram_with_loader();
      memset(phys_to<void>(Loader_end), 0xaa, Module_at - Loader_end);
      std::string attrs;
      auto file = program(c.link).build();
      Module_view v = place_module(Module_at, file, "prog -arg",
                                   c.reloc ? attr_block(attrs, {{"reloc", "1"}}) : nullptr);
      uint64_t offset;
      scan_image(v, Region::Root, &offset, 0, 0);
      // The packing moves the data away and leaves a Root region behind.
      regions.remove(regions.find(Region(Module_at, Module_at)));
      const uint64_t moved = 0x80700000;
      memset(phys_to<void>(Module_at), 0, file.size());
      Module_view m = place_module(moved, file, "prog -arg", v.attrs, false);
      regions.add(Region(moved, moved + 0x1fff, module_region_name, Region::Root, 7));
      uint64_t entry = load_image(m, "[ROOTTASK]", offset);
      host::child_report(hex(entry) + "\n" + check_image(c.base) + "\n" + describe_regions());
    });
    ASSERT_EQ(r.end, End::Returned) << c.name << r.console;
    EXPECT_EQ(r.console, "  Scanning prog -arg\r\n" + std::string(c.line)) << c.name;
    EXPECT_EQ(r.report, hex(c.base + 0x40) + "\nok\n"
                        "[80000000,800fffff] 3/0/0 .kickstage\n"
                        "[" + hex(c.base) + "," + hex(c.base + 0x17ff) + "] 4/7/1 prog -arg\n"
                        "[" + hex(c.base + 0x2000) + "," + hex(c.base + 0x2fff) + "] 4/7/1 prog -arg\n")
        << c.name;
  }
}

// The file data are given back in whole pages when one entry holds them,
// else exactly; neighbouring data in the same entry stay reserved.
TEST_F(ElfLoad, GivesBackFileData) {
  struct Give_back_case {
    uint64_t region_end;  // of the entry holding the file data
    const char* left;     // what stays of it
  } const cases[] = {
      {.region_end = Module_at + 0x2fff, .left = "[80602000,80602fff] 4/7/0 <module>\n"},
      {.region_end = Module_at + 0x1fff, .left = ""},
      {.region_end = 0, .left = ""},  // exactly the file data, not page-rounded
  };
  for (const Give_back_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      auto file = Builder().load(0x80200000, 0x1000, pattern(0x1000)).build();
      Module_view v = place_module(Module_at, file, "p", nullptr, false);
      regions.add(Region(0x80200000, 0x80200fff, "p", Region::Pivrax, 0, true));
      uint64_t end = c.region_end ? c.region_end : v.end - 1;
      regions.add(Region(Module_at, end, module_region_name, Region::Root, 7));
      load_image(v, "[PIVRAX]", 0);
      host::child_report(describe_regions());
    });
    ASSERT_EQ(r.end, End::Returned) << r.console;
    EXPECT_EQ(r.report, "[80200000,80200fff] 2/0/1 p\n" + std::string(c.left));
  }
}

// A module without a name is shown by its label, and its segments' regions
// get the fallback name.
TEST_F(ElfLoad, UnnamedModuleUsesLabel) {
  auto r = run_isolated([] {
    setup_ram(Ram_begin, Ram_size);
    auto file = Builder().load(0x80200000, 0x1000, pattern(0x10)).build();
    Module_view v = place_module(Module_at, file, nullptr, nullptr, false);
    regions.add(Region(0x80200000, 0x80200fff, "old", Region::Kern));
    load_image(v, "[KERNEL]", 0);
    host::child_report(describe_regions());
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.console, "  Loading [KERNEL]\r\n");
  EXPECT_EQ(r.report, "[80200000,80200fff] 1/0/0 .[Unknown]\n");
}

// Data that are not 8-byte aligned take the general copy and arrive whole.
TEST_F(ElfLoad, UnalignedDataAreCopied) {
  auto r = run_isolated([] {
    setup_ram(Ram_begin, Ram_size);
    Builder b;
    b.data_misalign = 3;
    b.load(0x80200000, 0x200, pattern(0x1f3, 9));
    Module_view v = place_module(Module_at, b.build(), "u", nullptr, false);
    regions.add(Region(0x80200000, 0x802001ff, "u", Region::Kern));
    load_image(v, "[KERNEL]", 0);
    auto expect = pattern(0x1f3, 9);
    expect.resize(0x200, 0);
    host::child_report(memcmp(expect.data(), phys_to<void>(0x80200000), 0x200) == 0
                           ? "ok" : "differ");
  });
  EXPECT_EQ(r.report, "ok") << r.console;
}

// A segment outside RAM at copy time, also when its shifted range would
// wrap past the top of the address space: the report and the RAM listing.
TEST_F(ElfLoad, BinaryOutsideMemory) {
  const struct {
    uint64_t offset;
    const char* loading;
    const char* range;
  } cases[] = {
      {0, "  Loading k\r\n", " Binary region: 807ff000 - 80801000\r\n"},
      {0xffffffff7f800000, "  Loading k (offset -0x80800000)\r\n",
       " Binary region: fffffffffffff000 - 1000\r\n"},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      Builder b;
      b.load(0x807ff000, 0x2000, pattern(0x10));
      Module_view v = place_module(Module_at, b.build(), "k", nullptr, false);
      load_image(v, "[KERNEL]", c.offset);
    });
    EXPECT_EQ(r.end, End::Halted);
    EXPECT_EQ(r.console,
              std::string(c.loading) +
              "To be loaded binary region is out of memory region.\r\n" + c.range +
              "  RAM: 0000000080000000 - 00000000807fffff: 8192kB\r\n"
              "Binary outside memory\r\n" + Reboot_prompt);
  }
}

// A copied segment without a region under its first byte.
TEST_F(ElfLoad, RegionForModuleNotFound) {
  auto r = run_isolated([] {
    setup_ram(Ram_begin, Ram_size);
    regions.add(Region(0x80000000, 0x800fffff, kickstage_name, Region::Boot));
    Module_view v = place_module(Module_at, Builder().load(0x80200000, 0x10, {}).build(), "k",
                                 nullptr, false);
    load_image(v, "[KERNEL]", 0);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console,
            "  Loading k\r\n"
            "could not find 80200000\r\n"
            "Regions of list 'regions'\r\n"
            "    [ 80000000,  800fffff] {   100000} Boot   kickstage\r\n"
            "Oops: region for module not found\r\n\r\n" + Reboot_prompt);
}

}  // namespace
