// Round trip: an image packed by the image tool's library, placed in memory
// as the firmware would, read back by the loader's own code.
#include <gtest/gtest.h>

#include "phys.h"
#include "phys_memory_test.h"

#include <cstring>

#include "../tools/pe_fixture.h"
#include "boot_image.h"
#include "board/s32g/s32g_board.h"
#include "boot_modules.h"
#include "hw_host.h"
#include "image_layout.h"
#include "isolate.h"
#include "phys_mem.h"
#include "ram.h"

using host::End;
using host::run_isolated;

namespace {

constexpr uint64_t Base = 0x80000000;

// Fills the data with a pattern that depends on the kind and the name's length, so the five
// samples begin with different bytes (kernel 13 + 6 = 19, pager 26 + 5 = 31) and data stored under
// the wrong entry fail the comparison.
kickstage::Pack_module module(unsigned kind, const std::string& name, size_t size, const std::string& args = "",
                              kickstage::Attrs attrs = {}) {
  kickstage::Pack_module m;
  m.kind = kind;
  m.path = name;
  m.name = name;
  m.args = args;
  m.attrs = std::move(attrs);
  for (size_t k = 0; k < size; ++k)
    m.data.push_back(uint8_t(k * 7 + kind * 13 + name.size()));
  return m;
}

// The kinds are given out of order (0, 3, 1, 2, 0); the packed entries are expected as 1, 2, 3, 0,
// 0, with hello.cfg still ahead of big. The 300-byte value does not fit a 1-byte length, and
// 0x3001 bytes end one byte into a fourth page.
kickstage::Pack_input sample_input() {
  kickstage::Pack_input in;
  in.loader = pe_fixture::make_loader();
  in.loader_path = "fixture.efi";
  in.modules = {
      module(0, "hello.cfg", 0x14E, "", {{"nodes", "0:2-3"}}),
      module(3, "task", 0x3001, "-v --x", {{"reloc", "y"}, {"nodes", ""}}),
      module(1, "kernel", 0x2000, "-serial_esc"),
      module(2, "pager", 1),
      module(0, "big", 70000, "", {{"k", std::string(300, 'v')}}),
  };
  kickstage::Image_identity id;
  id.date = "2024-08-24 14:50:25 UTC +0000";
  in.image_attrs = kickstage::image_attrs_for(id, s32g::board);
  return in;
}

// Copies the packed file to memory at Base (file offset = address offset for
// these flat images) and fills the loader's header from it.
void place(const kickstage::Packed_image& img) {
  memcpy(phys_to<void>(Base), img.file.data(), img.file.size());
  // The loader code under test reads this global, not the copy inside the placed image, so the
  // packed header has to be carried over before init_modules_infos runs.
  memcpy(&kickstage_image_info, &img.file[img.info_offset], sizeof(Image_info_header));
  host::set_loader_image_bounds(Base, Base + img.own_end);
}

class Boot_image_roundtrip : public Phys_memory_test<Base, 16 << 20> {};

std::string text(const uint8_t* p, uint64_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST_F(Boot_image_roundtrip, LoaderFindsEveryModuleAttributeAndCommandLine) {
  kickstage::Pack_input in = sample_input();
  kickstage::Packed_image img = kickstage::pack_image(in);
  auto r = run_isolated([&] {
    place(img);
    init_modules_infos();
    Boot_modules_image_mode p;
    std::string out = "cmdline '" + std::string(loader_cmdline()) + "'\n";
    out += "header at +" + std::to_string(loader_to_phys(mod_header) - Base) + "\n";
    for (unsigned i = 0; i < p.module_count(); ++i) {
      Module_view v = p.module_at(i, true);
      const Modinfo_entry* e = modinfo_entries() + i;
      out += std::to_string(module_kind(e)) + " " + v.name + " '" + module_cmdline(e) + "' size " +
             std::to_string(v.end - v.start) + " at +" + std::to_string(v.start - Base);
      Attr_entry a;
      // The key's length is passed apart from the key, 5 for "nodes". The entry is read only after
      // a hit, and an empty value is still a hit: task shows nodes='' where kernel shows no-attrs.
      if (v.attrs && attr_find(v.attrs, "nodes", 5, &a))
        out += " nodes='" + text(a.value, a.value_len) + "'";
      if (v.attrs && attr_find(v.attrs, "reloc", 5, &a))
        out += " reloc='" + text(a.value, a.value_len) + "'";
      if (v.attrs && attr_find(v.attrs, "k", 1, &a))
        out += " k=" + std::to_string(a.value_len);
      if (!v.attrs)
        out += " no-attrs";
      out += "\n";
    }
    char b[96];
    // The answers are entry indexes. For node 1 hello.cfg (index 3) drops out because its nodes
    // value is 0:2-3, and big (index 4), which has no nodes attribute, is found instead. The empty
    // nodes value of task does not keep it from being found for node 0.
    snprintf(b, sizeof b, "kinds %d %d %d %d node1 %d\n", p.find_module_of_kind(1, 0), p.find_module_of_kind(2, 0),
             p.find_module_of_kind(3, 0), p.find_module_of_kind(0, 0), p.find_module_of_kind(0, 1));
    host::child_report(out + b);
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  std::string expect = "cmdline 'kickstage -modaddr 0x01100000'\nheader at +" + std::to_string(img.modinfo_offset) + "\n";
  // In entry order, not input order. The command line is the name followed by the arguments, or
  // the name alone where there are none.
  const char* lines[] = {
      "1 kernel 'kernel -serial_esc' size 8192",
      "2 pager 'pager' size 1",
      "3 task 'task -v --x' size 12289",
      "0 hello.cfg 'hello.cfg' size 334",
      "0 big 'big' size 70000",
  };
  const char* tails[] = {" no-attrs", " no-attrs", " nodes='' reloc='y'", " nodes='0:2-3'", " k=300"};
  for (unsigned i = 0; i < 5; ++i)
    expect += std::string(lines[i]) + " at +" + std::to_string(img.data_offsets[i]) + tails[i] + "\n";
  expect += "kinds 0 1 2 3 node1 4\n";
  EXPECT_EQ(r.report, expect);

  // The data in the image are the modules', each on its own page.
  std::vector<kickstage::Pack_module> ordered = kickstage::in_entry_order(in.modules);
  // data_offsets follows the entry order, so the input has to be brought into the same order
  // before the bytes are compared.
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(img.data_offsets[i] % 4096, 0u);
    EXPECT_EQ(0, memcmp(&img.file[img.data_offsets[i]], ordered[i].data.data(), ordered[i].data.size()));
  }
}

// The reservation covers the strings and the module attribute blocks, ends
// before the first module, and no module overlaps another.
TEST_F(Boot_image_roundtrip, ReservationCoversTheModuleInformation) {
  kickstage::Packed_image img = kickstage::pack_image(sample_input());
  auto r = run_isolated([&] {
    place(img);
    init_modules_infos();
    init_region_lists(~0ull);
    Boot_modules_image_mode p;
    p.reserve_regions();
    const Region& info = *regions.begin();
    char b[128];
    // A region's end() is its last byte, hence the + 1: the printed end is the first byte behind
    // the reservation.
    snprintf(b, sizeof b, "%s +%lx +%lx %lu", info.name(), (unsigned long)(info.begin() - Base),
             (unsigned long)(info.end() + 1 - Base), regions.count());
    host::child_report(b);
  });
  ASSERT_EQ(r.end, End::Returned) << r.console;
  // The last attribute block (of "big": 300-byte value, 2-byte value length)
  // is the last thing before the first module's page.
  uint64_t first_data = img.data_offsets[0];
  char prefix[64];
  snprintf(prefix, sizeof prefix, ".modinfo +%lx +", (unsigned long)img.modinfo_offset);
  EXPECT_EQ(r.report.substr(0, strlen(prefix)), prefix);
  uint64_t end = std::stoull(r.report.substr(strlen(prefix)), nullptr, 16);
  EXPECT_LE(end, first_data);
  EXPECT_EQ(img.file[end - 1], 0) << "the end byte of the last attribute block";
  // Read backwards from the end: the end byte, 300 bytes of value, the one-byte key, then three
  // length bytes (two for the value, one for the key), and 4 below the key the byte 0x84 that
  // tells how wide these lengths are.
  EXPECT_EQ(img.file[end - 1 - 300 - 1], 'k');
  EXPECT_EQ(img.file[end - 1 - 300 - 1 - 4], 0x84) << "1-byte key length, 2-byte value length";
  // One region for the module information and one for each of the five modules.
  EXPECT_EQ(r.report.substr(r.report.size() - 2), " 6");
}

}  // namespace
