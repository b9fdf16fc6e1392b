// init_modules_infos: the image info header adjusted to the real start, the
// module info header found, the end mark set; unfilled headers refused.
#include <gtest/gtest.h>

#include "phys.h"
#include "boot_image.h"
#include "hw_host.h"
#include "isolate.h"
#include "modules_image_builder.h"
#include "phys_mem.h"
#include "phys_memory_test.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace modules_test;

namespace {

constexpr uint64_t Image = 0x80000000;
constexpr uint64_t Hdr = Image + 0x3000;

class Boot_image_header : public Phys_memory_test<Image, 16 << 20> {};

// Puts six values into one line of hex, so that one string comparison checks them together. It
// reads globals and so has to be called in the same isolated run as init_modules_infos; hdr is the
// mod_header pointer turned back into a physical address.
std::string fields() {
  const Image_info_header& i = kickstage_image_info;
  char b[256];
  snprintf(b, sizeof b, "base %lx own %lx area %lx extra %lx modinfo %lx hdr %lx", (unsigned long)i.image_base,
           (unsigned long)i.own_end, (unsigned long)i.module_area, (unsigned long)i.extra_addr,
           (unsigned long)i.modinfo_offset, (unsigned long)loader_to_phys(mod_header));
  return b;
}

// The stored values before init_modules_infos runs. The delta is the real start minus image_base
// and is added to own_end, module_area and a nonzero extra_addr; modinfo_offset is relative to the
// start and stays 0x3000 in each row.
struct Adjust_case {
  const char* what;
  uint64_t image_base, own_end, module_area, extra_addr;
  const char* expect;
};

// In the last row the delta is 0x80000000 - 0x90000000, which wraps in 64 bits; adding it to
// own_end 0x90001000 wraps back to 0x80001000. An extra_addr of 0 has to stay 0: moved with the
// first row's delta it would come out as 80000000.
const Adjust_case adjust_cases[] = {
    {.what = "link base 0, moved to the real start",
     .image_base = 0, .own_end = 0x1000, .module_area = 0x2000, .extra_addr = 0,
     .expect = "base 80000000 own 80001000 area 80002000 extra 0 modinfo 3000 hdr 80003000"},
    {.what = "a nonzero extra address moves with the image",
     .image_base = 0, .own_end = 0x1000, .module_area = 0x2000, .extra_addr = 0x500,
     .expect = "base 80000000 own 80001000 area 80002000 extra 80000500 modinfo 3000 hdr 80003000"},
    {.what = "stored base equals the real start: delta 0, nothing changes",
     .image_base = Image, .own_end = 0x80001000, .module_area = 0x80002000, .extra_addr = 0x80000700,
     .expect = "base 80000000 own 80001000 area 80002000 extra 80000700 modinfo 3000 hdr 80003000"},
    {.what = "a base above the real start: the addresses move down, wrapping",
     .image_base = 0x90000000, .own_end = 0x90001000, .module_area = 0x90002000, .extra_addr = 0,
     .expect = "base 80000000 own 80001000 area 80002000 extra 0 modinfo 3000 hdr 80003000"},
};

TEST_F(Boot_image_header, AdjustsToTheRealStart) {
  for (const Adjust_case& c : adjust_cases) {
    auto r = run_isolated([&] {
      write_modinfo(Hdr, {{.data = Image + 0x5000, .size = 16}});
      Image_info_header& i = kickstage_image_info;
      i.fill_mark = 2;
      i.image_base = c.image_base;
      i.own_end = c.own_end;
      i.module_area = c.module_area;
      i.extra_addr = c.extra_addr;
      i.modinfo_offset = Hdr - Image;
      host::set_loader_image_bounds(Image, Image + 0x1000);
      // init_modules_infos takes the image's extent from this PE header, so it has to be in memory
      // before the call; 16 MiB takes in the module information at 0x3000 and the data at 0x5000.
      write_pe_header(Image, 16 << 20);
      init_modules_infos();
      // Kept as text because the second run works on the same globals. The report equals the
      // expected line only if both runs agree.
      std::string once = fields();
      init_modules_infos();  // a second run finds delta 0
      host::child_report(once + (fields() == once ? "" : " | second run changed: " + fields()));
    });
    EXPECT_EQ(r.end, End::Returned) << c.what;
    EXPECT_EQ(r.report, c.expect) << c.what;
    EXPECT_EQ(r.console, "") << c.what;
  }
}

struct Refuse_case {
  const char* what;
  uint32_t fill_mark;
  uint64_t image_base, own_end, module_area, modinfo_offset;
};

// Each row makes one value unusable. The two rows with a moved base store nonzero values that
// reach 0 only by the adjustment: 0x80000000 - 0x80001000 is -0x1000, which turns own_end 0x1000
// into 0 while module_area becomes 0x80001000. A test of the stored values alone would let them
// through.
const Refuse_case refuse_cases[] = {
    {.what = "fill mark 0", .fill_mark = 0, .image_base = 0, .own_end = 0x1000, .module_area = 0x2000,
     .modinfo_offset = 0x3000},
    {.what = "own_end 0 after adjustment", .fill_mark = 2, .image_base = 0x80001000, .own_end = 0x1000,
     .module_area = 0x80002000, .modinfo_offset = 0x3000},
    {.what = "module_area 0 after adjustment", .fill_mark = 2, .image_base = 0x80002000,
     .own_end = 0x80003000, .module_area = 0x2000, .modinfo_offset = 0x3000},
    {.what = "modinfo_offset 0", .fill_mark = 2, .image_base = 0, .own_end = 0x1000, .module_area = 0x2000,
     .modinfo_offset = 0},
};

TEST_F(Boot_image_header, RefusesAHeaderNeverFilledIn) {
  for (const Refuse_case& c : refuse_cases) {
    auto r = run_isolated([&] {
      Image_info_header& i = kickstage_image_info;
      i.fill_mark = c.fill_mark;
      i.image_base = c.image_base;
      i.own_end = c.own_end;
      i.module_area = c.module_area;
      i.modinfo_offset = c.modinfo_offset;
      host::set_loader_image_bounds(Image, Image + 0x1000);
      // This run has written no PE header and no module information; the stop expected is the one
      // for an unfilled header, not the damage message.
      init_modules_infos();
    });
    EXPECT_EQ(r.end, End::Halted) << c.what;
    EXPECT_EQ(r.console, crlf("kickstage ELF file post-processing did not run\n") +
                             Reboot_prompt)
        << c.what;
  }
}

// The bare loader's own header: magic, zero byte, nothing filled in.
TEST(Boot_image_header_global, UnfilledLoaderHeaderCarriesItsMagic) {
  auto r = run_isolated([] {
    const Image_info_header& i = kickstage_image_info;
    // The length is given, so 32 bytes are compared and a zero byte among them would not cut the
    // text short.
    host::child_report(std::string(i.magic, 32) + (i.fill_mark ? " filled" : " unfilled"));
  });
  EXPECT_EQ(r.report, std::string(image_info_magic, 32) + " unfilled");
}

// A module info header off its 8-byte boundary is damage in the image, not
// a fault of the loader: the damage stop, not an assertion.
TEST_F(Boot_image_header, MisalignedModuleInfoHeaderIsDamage) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, {{.data = Image + 0x5000, .size = 16}});
    // Hdr + 4 is 0x80003004, well inside the image, so the range check passes and the alignment is
    // what stops the boot.
    boot_image_at(Image, Hdr + 4, 16 << 20);
  });
  EXPECT_EQ(r.end, End::Halted);
  char expect[128];
  snprintf(expect, sizeof expect,
           "Boot image damaged: module info header: modinfo_offset puts it at 0x%lx, not on an 8-byte boundary\n",
           (unsigned long)(Hdr + 4));
  EXPECT_EQ(r.console, crlf(expect) + Reboot_prompt);
}

// The end mark covers the strings of every entry and the attribute blocks
// behind them, whichever lies highest.
TEST_F(Boot_image_header, EndMarkCoversStringsAndAttributeBlocks) {
  struct Case {
    const char* what;
    std::vector<Test_module> mods;
  } cases[] = {
      {"strings only", {{.name = "a", .data = Image + 0x8000, .size = 4}, {.name = "bb", .data = Image + 0x9000, .size = 4}}},
      {"attributes behind the strings",
       {{.name = "a", .data = Image + 0x8000, .size = 4, .attr_block = attrs({{"nodes", "0:2-3"}})}}},
      {"no modules", {}},
  };
  for (const Case& c : cases) {
    auto r = run_isolated([&] {
      // write_modinfo returns the end of what it wrote, which the mark has to meet exactly. With
      // no modules, the loader's command line passed here is the string left to set it.
      uint64_t end = write_modinfo(Hdr, c.mods, "kickstage -modaddr 0x01100000");
      boot_image_at(Image, Hdr, 16 << 20);
      host::child_report(std::to_string(mod_info_end - end));
    });
    EXPECT_EQ(r.report, "0") << c.what;
  }
}

}  // namespace
