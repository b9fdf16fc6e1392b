// Filling a kernel info page: the version check, the memory descriptors and
// the room for them, the entries, the module info address, the platform name.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "phys.h"
#include "elf_builder.h"
#include "init_kip.h"
#include "isolate.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

constexpr uint64_t Kip_at = 0x80400000;

uq_kernel_info_t* kip() { return phys_to<uq_kernel_info_t>(Kip_at); }

struct Desc_case {
  const char* name = "";
  Region region;
  bool reported = true;
  uint64_t low = 0, high = 0;
};

// The descriptor words of "regions" entries: used ranges widened to whole KiB,
// sub-type and flag only where the type carries them.
TEST(KipDescriptors, RegionEntries) {
  const Desc_case cases[] = {
      {.name = "Root, sub-type 7, flag", .region = Region(0x80400000, 0x80400fff, "r", Region::Root, 7, true),
       .low = 0x8040017e, .high = 0x80400fff},
      {.name = "Kern ending mid-KiB", .region = Region(0x80400000, 0x80401400, "k", Region::Kern),
       .low = 0x80400002, .high = 0x804017ff},
      {.name = "Kern, unaligned begin", .region = Region(0x80400123, 0x80400fff, "k", Region::Kern),
       .low = 0x80400002, .high = 0x80400fff},
      {.name = "Pivrax with flag", .region = Region(0x80500000, 0x80500fff, "p", Region::Pivrax, 3, true),
       .low = 0x80500103, .high = 0x80500fff},
      {.name = "Info keeps its sub-type", .region = Region(0x1000, 0x1fff, "i", Region::Info, 2),
       .low = 0x102d, .high = 0x1fff},
      {.name = "Arch, sub-type cut to four bits", .region = Region(0x2000, 0x2fff, "a", Region::Arch, 0x13),
       .low = 0x203f, .high = 0x2fff},
      {.name = "type above 7 is reserved", .region = Region(0x3000, 0x3fff, "x", Region::Type(9), 5),
       .low = 0x3002, .high = 0x3fff},
      {.name = "Boot", .region = Region(0x4000, 0x4fff, "b", Region::Boot), .reported = false},
      {.name = "Ram", .region = Region(0x4000, 0x4fff, "m", Region::Ram), .reported = false},
      {.name = "Gap", .region = Region(0x4000, 0x4fff, "g", Region::Gap), .reported = false},
  };
  for (const Desc_case& c : cases) {
    Mem_desc d{7, 7};
    EXPECT_EQ(region_descriptor(c.region, &d), c.reported) << c.name;
    if (!c.reported)
      continue;
    EXPECT_EQ(d.low, c.low) << c.name << " low " << hex(d.low);
    EXPECT_EQ(d.high, c.high) << c.name << " high " << hex(d.high);
  }
}

// RAM is shrunk to whole KiB; its descriptor has no flag even if the entry has.
TEST(KipDescriptors, RamEntries) {
  struct {
    Region region;
    uint64_t low, high;
  } const cases[] = {
      {Region(0x80000000, 0xbfffffff, ".ram", Region::Ram), 0x80000001, 0xbfffffff},
      {Region(0x80000100, 0x800ffeff, ".ram", Region::Ram, 0, true), 0x80000401, 0x800ffbff},
  };
  for (const auto& c : cases) {
    Mem_desc d = ram_descriptor(c.region);
    EXPECT_EQ(d.low, c.low) << hex(d.low);
    EXPECT_EQ(d.high, c.high) << hex(d.high);
  }
}

// A page as the kernel ships it: supported version, descriptors at
// desc_offset, version strings at 16 * strings_pos.
void prepare_kip(uint32_t version = 0x87004444, uint32_t desc_offset = 0x300,
                 uint8_t strings_pos = 0x80) {
  memset(kip(), 0, 4096);
  kip()->magic = UQ_KIP_MAGIC;
  kip()->version = version;
  kip()->desc_room = 64;
  kip()->desc_offset = desc_offset;
  kip()->strings_pos = strings_pos;
  kip()->node = 0;
  memcpy(reinterpret_cast<uint8_t*>(kip()) + 16 * strings_pos, "Tembra\0", 8);
}

std::string words_at(uint64_t offset, unsigned count) {
  std::string out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(kip()) + offset;
  for (unsigned i = 0; i < count; ++i) {
    uint64_t w;
    memcpy(&w, p + 8 * i, 8);
    out += hex(w) + " ";
  }
  return out;
}

class KipInit : public Phys_memory_test<Ram_begin, Ram_size> {};

// The whole fill: RAM first, then the reported "regions" entries in storage
// order, the word behind them untouched; entries, module info address and
// the platform name with its padding.
TEST_F(KipInit, FillsThePage) {
  auto r = run_isolated([] {
    setup_ram(Ram_begin, Ram_size);
    regions.add(Region(0x80000000, 0x800fffff, ".kickstage", Region::Boot));
    regions.add(Region(0x80200000, 0x80401400, "kernel", Region::Kern));
    regions.add(Region(0x80500000, 0x80500fff, "pager", Region::Pivrax, 0, true));
    regions.add(Region(0x80600000, 0x80600fff, "task", Region::Root, 7, true));
    prepare_kip(0x87034444);
    kip()->node = 3;
    memset(kip()->platform_name, 0xff, 16);
    boot_info_t boot{0x80200000, 0x80500040, 0};
    init_kip(kip(), &boot, phys_to<uqutil_uqmod_info>(0x80700000), &ram, &regions);
    std::string name(kip()->platform_name, 16);
    host::child_report(words_at(0x300, 9) + "\n" + hex(kip()->root_pager_entry) + " " +
                       hex(kip()->root_task_entry) + " " + hex(kip()->mbi) + " " +
                       std::to_string(kip()->desc_room) + "\n" +
                       (name == std::string("s32g\0\0\0\0\0\0\0\0\0\0\0\0", 16) ? "s32g" : "bad name"));
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.console,
            "  Pivrax config    node: 3   ip:80500040\r\n"
            "  Roottask config  node: 3   ip:00000000\r\n");
  EXPECT_EQ(r.report,
            "80000001 807fffff 80200002 804017ff 80500103 80500fff 8060017e 80600fff 0 \n"
            "80500040 0 80700000 64\n"
            "s32g");
}

// Only the kernel family's version passes: the masked byte may be anything.
TEST_F(KipInit, VersionCheck) {
  const struct {
    uint32_t version;
    bool passes;
  } cases[] = {{0x87004444, true}, {0x87034444, true}, {0x87ff4444, true},
               {0x87004445, false}, {0x88004444, false}, {0x87004544, false}};
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      prepare_kip(c.version);
      boot_info_t boot{};
      init_kip(kip(), &boot, nullptr, &ram, &regions);
    });
    if (c.passes) {
      EXPECT_EQ(r.end, End::Returned) << hex(c.version);
    } else {
      EXPECT_EQ(r.end, End::Halted) << hex(c.version);
      EXPECT_EQ(r.console, "cannot load kernels other than Tembra\r\n" + Reboot_prompt);
    }
  }
}

// A descriptor offset inside the fields the loader knows is a broken page.
TEST_F(KipInit, DescriptorOffsetBelowTheStructure) {
  for (uint32_t offset : {759u, 760u}) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      prepare_kip(0x87004444, offset);
      boot_info_t boot{};
      init_kip(kip(), &boot, nullptr, &ram, &regions);
    });
    if (offset == 760) {
      EXPECT_EQ(r.end, End::Returned);
      continue;
    }
    EXPECT_EQ(r.end, End::Halted);
    EXPECT_EQ(std::regex_replace(r.console, std::regex(R"(src/init_kip:[0-9]+:)"), "src/init_kip:N:"),
              "src/init_kip:N: void init_kip(uq_kernel_info_t*, boot_info_t*, "
              "uqutil_uqmod_info*, Region_list*, Region_list*): Assertion "
              "`(unsigned long)md - (unsigned long)uqi >= sizeof(*uqi)' failed.\r\n"
              "Assertion\r\n" + Reboot_prompt);
  }
}

struct Room_case {
  const char* name = "";
  uint32_t desc_offset = 0x300;
  uint8_t strings_pos = 0x40;
  unsigned descriptors = 0;  // RAM entry + Kern regions
  bool fits = false;
  unsigned room = 0;         // shown when they do not fit
};

// The descriptors must fit between their offset and the version strings
// behind them, and inside the page; else the boot stops before writing any.
TEST_F(KipInit, DescriptorRoom) {
  const Room_case cases[] = {
      {.name = "exactly up to the strings", .descriptors = 16, .fits = true},
      {.name = "one more than up to the strings", .descriptors = 17, .room = 16},
      {.name = "strings before the descriptors: up to the page end", .strings_pos = 0x20,
       .descriptors = 208, .fits = true},
      {.name = "page end", .strings_pos = 0x20, .descriptors = 209, .room = 208},
      {.name = "strings where the descriptors start", .strings_pos = 0x30, .descriptors = 1,
       .room = 0},
      {.name = "offset past the page", .desc_offset = 0x1000, .strings_pos = 0x20,
       .descriptors = 1, .room = 0},
  };
  for (const Room_case& c : cases) {
    auto r = run_isolated([&] {
      setup_ram(Ram_begin, Ram_size);
      for (unsigned i = 1; i < c.descriptors; ++i)
        regions.add(Region::start_size(0x80000000 + 0x2000 * i, 0x1000, "k", Region::Kern));
      prepare_kip(0x87004444, c.desc_offset, c.strings_pos);
      boot_info_t boot{};
      init_kip(kip(), &boot, nullptr, &ram, &regions);
      host::child_report(std::string(reinterpret_cast<const char*>(kip()) + 16 * c.strings_pos));
    });
    if (c.fits) {
      EXPECT_EQ(r.end, End::Returned) << c.name << r.console;
      EXPECT_EQ(r.report, "Tembra") << c.name;
    } else {
      EXPECT_EQ(r.end, End::Halted) << c.name;
      EXPECT_EQ(r.console, "Kernel info page has room for " + std::to_string(c.room) +
                               " memory descriptors, need " + std::to_string(c.descriptors) +
                               "\r\n" + Reboot_prompt)
          << c.name;
    }
  }
}

}  // namespace
