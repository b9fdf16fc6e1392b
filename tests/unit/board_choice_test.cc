// The board an image is booted as: its platform name ("uqi:PT") read by the
// loader before anything else of the image is checked, and the registered
// boards' answers to it.
#include <gtest/gtest.h>

#include <cstring>

#include "../tools/pe_fixture.h"
#include "board/s32g/s32g_board.h"
#include "board/virt/virt_board.h"
#include "boot_image.h"
#include "hw_host.h"
#include "image_identity.h"
#include "image_layout.h"
#include "isolate.h"
#include "phys.h"
#include "phys_memory_test.h"
#include "platform_if.h"

using host::End;
using host::run_isolated;

namespace {

constexpr uint64_t Base = 0x80000000;

kickstage::Packed_image packed(kickstage::Attrs attrs) {
  kickstage::Pack_input in;
  in.loader = pe_fixture::make_loader();
  in.loader_path = "fixture.efi";
  kickstage::Pack_module k;
  k.kind = 1;
  k.path = k.name = "kernel";
  k.data.assign(64, 0);
  in.modules = {k};
  in.image_attrs = std::move(attrs);
  return kickstage::pack_image(in);
}

kickstage::Attrs attrs_for(const Board& board) {
  kickstage::Image_identity id;
  id.date = "2024-08-24 14:50:25 UTC +0000";
  return kickstage::image_attrs_for(id, board);
}

// The name the loader reads, then each registered board's answer.
std::string choice(const kickstage::Packed_image& img, uint64_t attrs_offset_change = 0) {
  auto r = run_isolated([&] {
    memcpy(phys_to<void>(Base), img.file.data(), img.file.size());
    memcpy(&kickstage_image_info, &img.file[img.info_offset], sizeof(Image_info_header));
    kickstage_image_info.image_attrs_offset += attrs_offset_change;
    host::set_loader_image_bounds(Base, Base + img.own_end);
    std::string out = std::string("'") + image_platform_name() + "'";
    for (unsigned i = 0; i < platform_registry_size; ++i)
      out += std::string(" ") + platform_registry[i]->board().name + "=" +
             (platform_registry[i]->probe() ? "yes" : "no");
    host::child_report(out);
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  return r.report;
}

class Board_choice : public Phys_memory_test<Base, 16 << 20> {};

TEST_F(Board_choice, TheImageNamesItsBoardAndTheS32gTakesTheRest) {
  struct Case {
    const char* what;
    kickstage::Attrs attrs;
    const char* expect;
  } const cases[] = {
      {"a virt image", attrs_for(virt::board), "'virt' virt=yes s32g=yes"},
      {"an S32G image", attrs_for(s32g::board), "'s32g' virt=no s32g=yes"},
      {"no platform attribute", {{"uqi:uefi", "y"}}, "'' virt=no s32g=yes"},
      {"an unknown board", {{"uqi:PT", "vexpress"}}, "'vexpress' virt=no s32g=yes"},
      {"a name longer than 15 bytes", {{"uqi:PT", "virt-and-much-more"}}, "'' virt=no s32g=yes"},
      {"a name with a zero byte", {{"uqi:PT", std::string("virt\0x", 6)}}, "'' virt=no s32g=yes"},
      {"the name behind other keys", {{"uqi:a", "1"}, {"uqi:PT", "virt"}}, "'virt' virt=yes s32g=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choice(packed(c.attrs)), c.expect);
  }
}

// A damaged attribute offset reads as no name: the image still boots as the
// S32G's, and the boot image check then says what is wrong.
TEST_F(Board_choice, AnUnsoundAttributeOffsetNamesNoBoard) {
  kickstage::Packed_image img = packed(attrs_for(virt::board));
  EXPECT_EQ(choice(img, 1), "'' virt=no s32g=yes");                 // no "ATTR" there
  EXPECT_EQ(choice(img, uint64_t(64) << 20), "'' virt=no s32g=yes");  // beyond the image
  EXPECT_EQ(choice(img, ~uint64_t(0) - 2), "'' virt=no s32g=yes");    // wrapping
}

}  // namespace
