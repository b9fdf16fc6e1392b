// The board an image is booted as: its platform name ("uqi:PT") read by the
// loader before anything else of the image is checked, and the registered
// boards' answers to it.
#include <gtest/gtest.h>

#include <cstring>
#include <libfdt.h>
#include <vector>

#include "../tools/pe_fixture.h"
#include "board/s32g/s32g_board.h"
#include "board/virt/virt_board.h"
#include "boot_image.h"
#include "hw_host.h"
#include "image_board.h"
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

// The name the loader reads (or "-" for none), then the registered boards
// that take the image ("none" if no board does).
std::string choice(const kickstage::Packed_image& img, uint64_t attrs_offset_change = 0,
                   const std::vector<uint8_t>* firmware_tree = nullptr) {
  auto r = run_isolated([&] {
    memcpy(phys_to<void>(Base), img.file.data(), img.file.size());
    memcpy(&kickstage_image_info, &img.file[img.info_offset], sizeof(Image_info_header));
    kickstage_image_info.image_attrs_offset += attrs_offset_change;
    host::set_loader_image_bounds(Base, Base + img.own_end);
    host::set_firmware_device_tree(firmware_tree ? firmware_tree->data() : nullptr);
    Image_platform p = image_platform();
    std::string out = p.named ? "'" + std::string(p.value, p.length) + "'" : "-";
    std::string takers;
    for (unsigned i = 0; i < platform_registry_size; ++i)
      if (platform_registry[i]->probe())
        takers += std::string(takers.empty() ? "" : ",") + platform_registry[i]->board().name;
    host::child_report(out + " " + (takers.empty() ? "none" : takers));
  });
  EXPECT_EQ(r.end, End::Returned) << r.console;
  return r.report;
}

// A device tree with nothing but a root "compatible" (none without names).
std::vector<uint8_t> tree_of_machine(std::vector<std::string> names) {
  std::vector<uint8_t> blob(1024);
  EXPECT_EQ(fdt_create(blob.data(), int(blob.size())), 0);
  fdt_finish_reservemap(blob.data());
  fdt_begin_node(blob.data(), "");
  std::string list;
  for (const std::string& n : names)
    list += n + '\0';
  if (!names.empty())
    fdt_property(blob.data(), "compatible", list.data(), int(list.size()));
  fdt_end_node(blob.data());
  EXPECT_EQ(fdt_finish(blob.data()), 0);
  return blob;
}

class Board_choice : public Phys_memory_test<Base, 16 << 20> {};

// Each board takes the images that name it; the default board also those
// that name none; a name no board has is taken by none, read by the one
// rule the tools read it by.
TEST_F(Board_choice, TheImageNamesItsBoardAndNoBoardTakesAnUnknownName) {
  struct Case {
    const char* what;
    kickstage::Attrs attrs;
    std::string expect;
  } const cases[] = {
      {"a virt image", attrs_for(virt::board), "'virt' virt"},
      {"an S32G image", attrs_for(s32g::board), "'s32g' s32g"},
      {"no platform attribute", {{"uqi:uefi", "y"}}, "- s32g"},
      {"an unknown board", {{"uqi:PT", "vexpress"}}, "'vexpress' none"},
      {"another case", {{"uqi:PT", "VIRT"}}, "'VIRT' none"},
      {"a blank behind", {{"uqi:PT", "virt "}}, "'virt ' none"},
      {"an empty name", {{"uqi:PT", ""}}, "'' none"},
      {"a name longer than 15 bytes", {{"uqi:PT", "virt-and-much-more"}}, "'virt-and-much-more' none"},
      {"a name with a zero byte", {{"uqi:PT", std::string("virt\0junk", 9)}}, "'" + std::string("virt\0junk", 9) + "' none"},
      {"the name behind other keys", {{"uqi:a", "1"}, {"uqi:PT", "virt"}}, "'virt' virt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choice(packed(c.attrs)), c.expect);
  }
}

// The tool reads the name by the same rule.
TEST_F(Board_choice, TheToolReadsTheNameAsTheLoaderDoes) {
  for (const kickstage::Attrs& attrs :
       {kickstage::Attrs{{"uqi:PT", std::string("virt\0junk", 9)}}, kickstage::Attrs{{"uqi:PT", "foo"}}}) {
    kickstage::Image_board b = kickstage::image_board_of(packed(attrs).file);
    EXPECT_TRUE(b.named);
    EXPECT_EQ(b.board, nullptr);
    std::string loader = choice(packed(attrs));
    EXPECT_EQ(loader.substr(loader.rfind(' ') + 1), "none");
  }
  EXPECT_EQ(kickstage::image_board_of(packed(attrs_for(virt::board)).file).board, &virt::board);
  EXPECT_EQ(kickstage::image_board_of(packed({{"uqi:uefi", "y"}}).file).board, &s32g::board);
}

// A damaged attribute offset reads as no name: the image still boots as the
// S32G's, and the boot image check then says what is wrong.
TEST_F(Board_choice, AnUnsoundAttributeOffsetNamesNoBoard) {
  kickstage::Packed_image img = packed(attrs_for(virt::board));
  EXPECT_EQ(choice(img, 1), "- s32g");                 // no "ATTR" there
  EXPECT_EQ(choice(img, uint64_t(64) << 20), "- s32g");  // beyond the image
  EXPECT_EQ(choice(img, ~uint64_t(0) - 2), "- s32g");    // wrapping
}

// The firmware's device tree names the machine: a board takes an image
// only on a machine of its own; a tree naming none changes nothing.
TEST_F(Board_choice, AMachineOutsideTheBoardsListTakesNoImage) {
  struct Case {
    const char* what;
    const Board& board;
    std::vector<std::string> machine;
    bool taken;
  } const cases[] = {
      {"virt on QEMU's virt", virt::board, {"linux,dummy-virt"}, true},
      {"S32G on QEMU's virt", s32g::board, {"linux,dummy-virt"}, true},
      {"S32G on its own SoC", s32g::board, {"nxp,s32g274a-rdb2", "nxp,s32g2"}, true},
      {"S32G on a Raspberry Pi", s32g::board, {"raspberrypi,3-model-b", "brcm,bcm2837"}, false},
      {"virt on an S32G", virt::board, {"nxp,s32g2"}, false},
      {"a tree naming no machine", virt::board, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> tree = tree_of_machine(c.machine);
    std::string got = choice(packed(attrs_for(c.board)), 0, &tree);
    EXPECT_EQ(got, "'" + std::string(c.board.name) + "' " + (c.taken ? c.board.name : "none"));
  }
  // An image naming none is the default board's, on the default board's machines only.
  std::vector<uint8_t> pi = tree_of_machine({"raspberrypi,3-model-b"});
  EXPECT_EQ(choice(packed({{"uqi:uefi", "y"}}), 0, &pi), "- none");
}

}  // namespace
