// The memory map U-Boot hands an EFI application on the Raspberry Pi 3
// (tests/sim/fixtures/uboot_rpi3_960m.map): the 960 MiB from 0 without a
// gap or an overlap, page 0 kept for the secondary cores' spin code, the
// loader's place (0x3aafa000) free for the simulator to mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_memory.h"
#include "sim_firmware_map.h"

namespace {

TEST(UbootRpi3Map, CoversTheRamFromPageZero) {
  std::vector<hw::Firmware_memory_entry> map =
      kickstage::load_firmware_map(std::string(SIM_FIXTURE_DIR) + "/uboot_rpi3_960m.map");
  ASSERT_FALSE(map.empty());
  uint64_t next = 0;
  for (const hw::Firmware_memory_entry& e : map) {
    EXPECT_EQ(e.begin, next);
    next = e.begin + e.pages * Firmware_page;
  }
  EXPECT_EQ(next, 0x3c000000u);
  EXPECT_EQ(map.front().type, uint32_t(Fw_reserved));
  EXPECT_EQ(map.front().pages, 1u);
  bool image_free = false;
  for (const hw::Firmware_memory_entry& e : map)
    if (e.begin <= 0x3aafa000 && 0x3aafa000 + 0x41000 <= e.begin + e.pages * Firmware_page)
      image_free = e.type == Fw_conventional;
  EXPECT_TRUE(image_free);
}

}  // namespace
