// Module information that does not lie inside the loaded image stops the
// boot before anything uses it, with one message naming the field and the
// module; sound module information passes without a word.
#include <gtest/gtest.h>

#include <functional>

#include "phys.h"
#include "boot_image.h"
#include "isolate.h"
#include "modules_image_builder.h"
#include "phys_memory_test.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace modules_test;

namespace {

// The loader's own part is the first 0x1000 bytes; the image is 16 MiB, all
// of it mapped.
constexpr uint64_t Image = 0x80000000;
constexpr uint32_t Image_size = 16 << 20;
constexpr uint64_t Image_end = Image + Image_size;
constexpr uint64_t Hdr = Image + 0x3000;
// Two modules: entries at Hdr + 0x38 and + 0x98, strings from Hdr + 0xf8
// ("kickstage", then "a" and "b" with their command lines and digests), the
// attribute block of "a" at Hdr + 0x18e, up to Hdr + 0x19c.
constexpr uint64_t Entry0 = Hdr + 0x38;

class Boot_image_check : public Phys_memory_test<Image, Image_size> {};

std::vector<Test_module> two_modules() {
  return {{.name = "a", .data = Image + 0x5000, .size = 16, .attr_block = attrs({{"nodes", "0"}})},
          {.name = "b", .data = Image + 0x6000, .size = 32}};
}

struct Damage_case {
  const char* what;
  std::function<void(Modinfo_header&, Modinfo_entry*)> damage;
  const char* expect;
  uint64_t hdr = Hdr;
};

const Damage_case damage_cases[] = {
    {.what = "header behind the image's end",
     .damage = [](Modinfo_header&, Modinfo_entry*) {},
     .expect = "Boot image damaged: module info header: modinfo_offset puts it at 0x81000000, outside the image "
               "[0x80001000, 0x81000000)",
     .hdr = Image_end},
    {.what = "header in the loader's own part",
     .damage = [](Modinfo_header&, Modinfo_entry*) {},
     .expect = "Boot image damaged: module info header: modinfo_offset puts it at 0x80000800, outside the image "
               "[0x80001000, 0x81000000)",
     .hdr = Image + 0x800},
    {.what = "entries not on a word boundary",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.entries_offset = 0x3c; },
     .expect = "Boot image damaged: module info header: entries_offset 0x3c is not a multiple of 8"},
    {.what = "count larger than the image can hold",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.count = 0x10000000; },
     .expect = "Boot image damaged: module info header: count 268435456 and entries_offset 0x38 put the entries "
               "outside the image [0x80003000, 0x81000000)"},
    {.what = "entries over the header",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.entries_offset = 0x10; },
     .expect = "Boot image damaged: module info header: count 2 and entries_offset 0x10 put the entries "
               "outside the image [0x80003000, 0x81000000)"},
    {.what = "entries_offset wrapping around to below the header",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.entries_offset = ~uint64_t(0xfff); },
     .expect = "Boot image damaged: module info header: count 2 and entries_offset 0xfffffffffffff000 put the "
               "entries outside the image [0x80003000, 0x81000000)"},
    {.what = "loader command line far outside",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.cmdline_offset = 0x7fffffffffffffff; },
     .expect = "Boot image damaged: module info header: cmdline_offset 0x7fffffffffffffff points outside the "
               "module information"},
    {.what = "loader command line inside the entries",
     .damage = [](Modinfo_header& h, Modinfo_entry*) { h.cmdline_offset = 0x40; },
     .expect = "Boot image damaged: module info header: cmdline_offset 0x40 points outside the module information"},
    {.what = "name behind the image's end: no name in the report",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[0].name_offset = Image_end - Entry0; },
     .expect = "Boot image damaged: module 0: name_offset 0xffcfc8 points outside the module information"},
    {.what = "name without its zero byte before the image's end",
     .damage =
         [](Modinfo_header&, Modinfo_entry* e) {
           memset(phys_to<void>(Image_end - 3), 'x', 3);
           e[0].name_offset = Image_end - 3 - Entry0;
         },
     .expect = "Boot image damaged: module 0: name_offset 0xffcfc5 leads to a string that runs past the end of "
               "the image"},
    {.what = "digest of the second module, named",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[1].md5_offset = uint64_t(-0x100); },
     .expect = "Boot image damaged: module 1 'b': md5_offset 0xffffffffffffff00 points outside the module "
               "information"},
    {.what = "compressed digest",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[1].md5_compressed_offset = 1ull << 40; },
     .expect = "Boot image damaged: module 1 'b': md5_compressed_offset 0x10000000000 points outside the module "
               "information"},
    {.what = "module command line",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[0].cmdline_offset = 0x20; },
     .expect = "Boot image damaged: module 0 'a': cmdline_offset 0x20 points outside the module information"},
    {.what = "attribute block outside",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[1].attrs_offset = 0x100000000; },
     .expect = "Boot image damaged: module 1 'b': attrs_offset 0x100000000 points outside the module information"},
    {.what = "attribute key length running past the image (8-byte length)",
     .damage =
         [](Modinfo_header&, Modinfo_entry* e) {
           auto* p = phys_to<uint8_t>(Entry0 + e[0].attrs_offset + 4);
           p[0] = 0x83;  // 8-byte key length, 1-byte value length
           memset(p + 1, 0xff, 8);
         },
     .expect = "Boot image damaged: module 0 'a': attrs_offset 0x156 leads to an attribute block that runs past "
               "the end of the image"},
    {.what = "attribute block without its end byte before the image's end",
     .damage =
         [](Modinfo_header&, Modinfo_entry* e) {
           uint8_t* p = phys_to<uint8_t>(Image_end - 7);
           memcpy(p, "ATTR\x80\x01\x00", 7);  // one entry whose key is the last byte
           e[0].attrs_offset = Image_end - 7 - Entry0;
         },
     .expect = "Boot image damaged: module 0 'a': attrs_offset 0xffcfc1 leads to an attribute block that runs "
               "past the end of the image"},
    {.what = "data behind the image's end",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[0].size = Image_size; },
     .expect = "Boot image damaged: module 0 'a': data_offset 0x1fc8 and size 0x1000000 put the data outside the "
               "image [0x80001000, 0x81000000)"},
    {.what = "data in the loader's own part",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[1].data_offset = -0x3000; },
     .expect = "Boot image damaged: module 1 'b': data_offset 0xffffffffffffd000 and size 0x20 put the data "
               "outside the image [0x80001000, 0x81000000)"},
    {.what = "data over the module information",
     .damage = [](Modinfo_header&, Modinfo_entry* e) { e[1].data_offset = 0x40; },
     .expect = "Boot image damaged: module 1 'b': data_offset 0x40 and size 0x20 put the data over the module "
               "information [0x80003000, 0x8000319c)"},
};

std::string run_damaged(const Damage_case& c) {
  auto r = run_isolated([&] {
    write_modinfo(Hdr, two_modules());
    c.damage(*phys_to<Modinfo_header>(Hdr), phys_to<Modinfo_entry>(Entry0));
    boot_image_at(Image, c.hdr, Image_size);
    host::child_report("passed");
  });
  EXPECT_EQ(r.end, End::Halted) << c.what;
  return r.console;
}

TEST_F(Boot_image_check, DamageStopsWithOneMessage) {
  for (const Damage_case& c : damage_cases)
    EXPECT_EQ(run_damaged(c), crlf(std::string(c.expect) + "\n") + Reboot_prompt)
        << c.what;
}

// The layout the builder writes (the image tool's) passes, and the end mark
// is the end of the last attribute block.
TEST_F(Boot_image_check, SoundModuleInformationPassesSilently) {
  auto r = run_isolated([] {
    uint64_t end = write_modinfo(Hdr, two_modules());
    boot_image_at(Image, Hdr, Image_size);
    char b[64];
    snprintf(b, sizeof b, "end %lx (written %lx)", (unsigned long)mod_info_end, (unsigned long)end);
    host::child_report(b);
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "end 8000319c (written 8000319c)");
  EXPECT_EQ(r.console, "");
}

// An attrs_offset that leads to readable bytes of the image without "ATTR"
// means no attributes, wherever those bytes lie: the strings, the entry
// itself, module data. It is set to 0, so that nothing moved there later
// can read as a block.
TEST_F(Boot_image_check, OffsetWithoutAttributeBlockBecomesNone) {
  const struct {
    const char* what;
    uint64_t attrs_offset;
  } cases[] = {
      {"the strings area", 0x80},
      {"the entry's own flags", 0x20},
      {"the entry before it", uint64_t(-0x60)},
      {"module data", Image + 0x5000 - (Entry0 + sizeof(Modinfo_entry))},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      write_modinfo(Hdr, two_modules());
      auto* e = phys_to<Modinfo_entry>(Entry0);
      e[1].attrs_offset = c.attrs_offset;
      boot_image_at(Image, Hdr, Image_size);
      host::child_report(std::to_string(e[1].attrs_offset) + (module_attrs(&e[1]) ? " attrs" : " none") +
                         (module_attrs(&e[0]) ? " attrs" : " none"));
    });
    EXPECT_EQ(r.end, End::Returned) << c.what << ": " << r.console;
    EXPECT_EQ(r.report, "0 none attrs") << c.what;
  }
}

// A module without data is left to the reservation, which stops with the
// format's own message: its data offset is not looked at here.
TEST_F(Boot_image_check, EmptyModuleIsNotJudgedByItsDataOffset) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, two_modules());
    auto* e = phys_to<Modinfo_entry>(Entry0);
    e[1].size = 0;
    e[1].data_offset = int64_t(1) << 40;
    boot_image_at(Image, Hdr, Image_size);
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  EXPECT_EQ(r.console, "");
}

// Data that end exactly at the image's end are inside.
TEST_F(Boot_image_check, DataUpToTheImagesLastBytePass) {
  auto r = run_isolated([] {
    write_modinfo(Hdr, {{.name = "last", .data = Image_end - 0x10, .size = 0x10}});
    boot_image_at(Image, Hdr, Image_size);
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
}

// The image's extent comes from its PE header; one that is not there or is
// smaller than the loader stops the boot.
TEST_F(Boot_image_check, PeHeaderGivesTheImagesEnd) {
  struct {
    const char* what;
    std::function<void()> damage;
    const char* expect;
  } cases[] = {
      {"no MZ", [] { *phys_to<uint8_t>(Image) = 'X'; },
       "Boot image damaged: no PE32+ header at the image's start 0x80000000"},
      {"PE header offset beyond the loader", [] { *phys_to<uint32_t>(Image + 0x3c) = 0x1000; },
       "Boot image damaged: no PE32+ header at the image's start 0x80000000"},
      {"PE32 instead of PE32+", [] { *phys_to<uint16_t>(Image + Pe_at + pe_optional_header_at) = 0x10b; },
       "Boot image damaged: no PE32+ header at the image's start 0x80000000"},
      {"SizeOfImage below the loader's own size",
       [] { *phys_to<uint32_t>(size_of_image_field(Image)) = 0x800; },
       "Boot image damaged: SizeOfImage 0x800 is smaller than the loader itself (0x1000 bytes)"},
      {"SizeOfImage ending before the module information",
       [] { *phys_to<uint32_t>(size_of_image_field(Image)) = 0x3010; },
       "Boot image damaged: module info header: modinfo_offset puts it at 0x80003000, outside the image "
       "[0x80001000, 0x80003010)"},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      write_modinfo(Hdr, two_modules());
      Image_info_header& i = kickstage_image_info;
      i.fill_mark = image_info_filled;
      i.image_base = 0;
      i.own_end = 0x1000;
      i.module_area = 0x2000;
      i.modinfo_offset = Hdr - Image;
      host::set_loader_image_bounds(Image, Image + 0x1000);
      write_pe_header(Image, Image_size);
      c.damage();
      init_modules_infos();
    });
    EXPECT_EQ(r.end, End::Halted) << c.what;
    EXPECT_EQ(r.console, crlf(std::string(c.expect) + "\n") + Reboot_prompt) << c.what;
  }
}

}  // namespace
