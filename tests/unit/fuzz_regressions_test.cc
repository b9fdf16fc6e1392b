// Inputs that the fuzz targets (fuzz/) found to break a parser, kept in the
// smallest form that shows the fault. Each must now end in a clear fatal
// message (or be handled), never in a crash or a stray write.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <string>

#include "dt.h"
#include "init_kip.h"
#include "isolate.h"
#include "kernel_options.h"
#include "test_text.h"

using host::End;
using host::run_isolated;

namespace {

// Bytes of a string literal without its terminator.
#define STRINGS(s) .strings = s, .strings_size = sizeof s - 1

// A KIP string area whose last string runs to the end of the page, without a
// zero byte or the empty end string: the placeholder walk went on past the
// page, reading and writing whatever memory followed.
TEST(FuzzRegressions, UtestOptsStringsRunPastKipPage) {
  const struct {
    const char* name;
    unsigned strings_at;  // from the page start
    const char* strings;  // stored up to the page end, zero bytes included
    size_t strings_size;
  } cases[] = {
      {.name = "last string without zero byte", .strings_at = 4064,
       STRINGS("\x88" "1.0\0utest_opts=12345678\0feature")},
      {.name = "no empty end string", .strings_at = 4080, STRINGS("V\0utest_opts=ab\0")},
      {.name = "version string fills the page", .strings_at = 4080, STRINGS("0123456789abcdef")},
  };
  for (const auto& c : cases) {
    auto r = run_isolated([&] {
      // The page is followed by a second one, so the walk would not fault.
      alignas(4096) static char pages[2 * 4096];
      memset(pages, 0, sizeof pages);
      memcpy(pages + 4096, "utest_opts=xxxx", 16);
      memcpy(pages + c.strings_at, c.strings, c.strings_size);
      auto* kip = reinterpret_cast<uq_kernel_info_t*>(pages);
      kip->strings_pos = uint8_t(c.strings_at / 16);
      apply_utest_opts("k -utest_opts=hi", kip);
      host::child_report(std::string(pages + 4096, 15));
    });
    EXPECT_EQ(r.end, End::Halted) << c.name;
    EXPECT_EQ(r.console,
              "Kernel info page: feature strings run past the end of the page\r\n" + Reboot_prompt)
        << c.name;
    EXPECT_EQ(r.report, "") << c.name;
  }
}

// Property length fields that read negative: libfdt steps over a property
// by its length as it stands. At 0xFFFFFFFA the memory scan, taking the
// length as unsigned, read a billion cells past the blob; at 0xFFFFFFF4
// (minus the property header) every walk of the tree went round in circles.
// Such a blob now fails the sanity check on attach and is dropped.
TEST(FuzzRegressions, DtPropertyWithNegativeLength) {
  for (uint32_t length : {0xFFFFFFFAu, 0xFFFFFFF4u, 0x80000000u}) {
    auto r = run_isolated([&] {
      alignas(8) static char blob[512];
      fdt_create(blob, sizeof blob);
      fdt_finish_reservemap(blob);
      fdt_begin_node(blob, "");
      fdt_property_u32(blob, "#address-cells", 1);
      fdt_property_u32(blob, "#size-cells", 1);
      fdt_begin_node(blob, "memory@1000");
      fdt_property_string(blob, "device_type", "memory");
      const uint32_t reg[] = {cpu_to_fdt32(0x1000), cpu_to_fdt32(0x1000)};
      fdt_property(blob, "reg", reg, sizeof reg);
      fdt_end_node(blob);
      fdt_end_node(blob);
      fdt_finish(blob);

      int node = fdt_path_offset(blob, "/memory@1000");
      int len;
      const struct fdt_property* prop = fdt_get_property(blob, node, "reg", &len);
      const_cast<struct fdt_property*>(prop)->len = cpu_to_fdt32(length);

      Dt dt;
      dt.attach(blob);
      host::child_report(dt.have_tree() ? "attached" : "dropped");
    });
    EXPECT_EQ(r.end, End::Returned) << std::hex << length;
    EXPECT_EQ(r.report, "dropped") << std::hex << length;
    EXPECT_EQ(r.console, "DT: FDT sanity check failed: FDT_ERR_BADSTRUCTURE (-11)\r\n")
        << std::hex << length;
  }
}

// A structure block at an odd offset: the structure check read property
// lengths through a misaligned record (undefined behaviour, caught by the
// UBSan build). The lengths are now read byte by byte.
TEST(FuzzRegressions, DtStructureBlockAtOddOffset) {
  auto r = run_isolated([] {
    alignas(8) static char tree[512];
    fdt_create(tree, sizeof tree);
    fdt_finish_reservemap(tree);
    fdt_begin_node(tree, "");
    fdt_property_u32(tree, "#address-cells", 1);
    fdt_end_node(tree);
    fdt_finish(tree);
    // One byte in front of the structure block, every offset behind it moved.
    alignas(8) static char blob[513];
    uint32_t at = fdt_off_dt_struct(tree), total = fdt_totalsize(tree);
    memcpy(blob, tree, at);
    memcpy(blob + at + 1, tree + at, total - at);
    fdt_set_off_dt_struct(blob, at + 1);
    fdt_set_off_dt_strings(blob, fdt_off_dt_strings(tree) + 1);
    fdt_set_totalsize(blob, total + 1);

    Dt dt;
    dt.attach(blob);
    host::child_report(dt.have_tree() ? "attached" : "dropped");
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "attached");
}

}  // namespace
