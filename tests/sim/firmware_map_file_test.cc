// The firmware memory map file of "kickstage sim": what it accepts, what it
// refuses (naming the file and line), and a boot that uses it.
#include <gtest/gtest.h>

#include <string>

#include "firmware_memory.h"
#include "image_error.h"
#include "image_file.h"
#include "sim_firmware_map.h"
#include "sim_run.h"
#include "sim_test_support.h"

namespace {

using kickstage::parse_firmware_map;

// Comments, blank lines, names and numbers of types, C numbers; entries
// stay in file order.
TEST(FirmwareMapFile, Accepts) {
  // The third range lies below the first two, so an entry's index here shows file order; a parser
  // that sorted by address would fail the checks on map[0] and map[2].
  auto map = parse_firmware_map(
      "# first  last  type\n"
      "\n"
      "0x40000000 0x43ffffff ConventionalMemory   # RAM\n"
      "  0x44000000\t0x4401ffff  BootServicesData\n"
      "0x1000 8191 0x70000001\n"
      "0xfffffffffffff000 0xffffffffffffffff 11\n",
      "m.txt");
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].begin, 0x40000000u);
  // Both bounds are inclusive, so the count is (last - first + 1) / 0x1000: 0x43ffffff -
  // 0x40000000 + 1 = 0x4000000 bytes, or 0x4000 pages.
  EXPECT_EQ(map[0].pages, 0x4000u);
  EXPECT_EQ(map[0].type, uint32_t(Fw_conventional));
  EXPECT_EQ(map[1].pages, 0x20u);
  EXPECT_EQ(map[1].type, uint32_t(Fw_boot_services_data));
  EXPECT_EQ(map[2].begin, 0x1000u);
  // The decimal 8191 is 0x1fff, so the range is exactly the one page at 0x1000.
  EXPECT_EQ(map[2].pages, 1u);
  EXPECT_EQ(map[2].type, 0x70000001u);
  // This range ends at the top of the 64-bit space, where last + 1 wraps to 0; the page count must
  // still come out as 1.
  EXPECT_EQ(map[3].pages, 1u);
  EXPECT_TRUE(parse_firmware_map("", "empty.txt").empty());
}

struct Refused {
  const char* text;
  // The whole message, compared character for character, so rewording an error in the parser means
  // changing it here too.
  const char* error;
};

// Line numbers count from 1 and include blank lines, hence "m.txt:2" for the second case. The type
// 0x100000000 is the first value that no longer fits 32 bits. In the last case the ranges share
// only the page 0x3000, and the message goes to the line with the higher start, naming the other.
const Refused refused[] = {
    {"0x1000 0x1fff\n", "m.txt:1: expected FIRST LAST TYPE"},
    {"\n0x1000 0x1fff Conventional\n",
     "m.txt:2: unknown memory type 'Conventional' (a name such as ConventionalMemory or "
     "BootServicesData, or a number)"},
    {"0x1000 0x1fff NotInMemoryMap\n",
     "m.txt:1: unknown memory type 'NotInMemoryMap' (a name such as ConventionalMemory or "
     "BootServicesData, or a number)"},
    {"0x1000 0x1fff 0x100000000\n",
     "m.txt:1: unknown memory type '0x100000000' (a name such as ConventionalMemory or "
     "BootServicesData, or a number)"},
    {"0x1000 0x1fff ConventionalMemory x\n", "m.txt:1: unexpected 'x' after the type"},
    {"1M 0x1fff ConventionalMemory\n", "m.txt:1: '1M' is not a number"},
    {"0x1000 end ConventionalMemory\n", "m.txt:1: 'end' is not a number"},
    {"0x2000 0x1fff ConventionalMemory\n", "m.txt:1: the last byte 0x1fff lies below the first 0x2000"},
    {"0x1800 0x1fff ConventionalMemory\n",
     "m.txt:1: the range 0x1800 - 0x1fff is not made of whole 4 KiB pages"},
    {"0x1000 0x1ffe ConventionalMemory\n",
     "m.txt:1: the range 0x1000 - 0x1ffe is not made of whole 4 KiB pages"},
    {"0x3000 0x4fff ConventionalMemory\n0x1000 0x3fff BootServicesData\n",
     "m.txt:1: the range overlaps the one of line 2"},
};

TEST(FirmwareMapFile, Refuses) {
  for (const Refused& r : refused) {
    try {
      parse_firmware_map(r.text, "m.txt");
      // Reached only when the parser returns without throwing. The failure is non-fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const kickstage::Tool_error& e) {
      EXPECT_STREQ(e.what(), r.error) << r.text;
    }
  }
}

// "kickstage sim --firmware-map": the account names the map, and a boot
// under it that reaches the kernel shows the loader's firmware lines.
TEST(FirmwareMapFile, SimBootUnderTheFixtureMap) {
  sim_test::Temp_dir dir;
  sim_test::Demo d;
  // "-mem=" names the same 2 GiB from 0x40000000 that the board gets below, so the ranges the
  // loader reserves come from the map, not from RAM the board lacks.
  d.loader_cmdline = "kickstage -modaddr 0x01100000 -mem=0x80000000@0x40000000";
  kickstage::Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo(d));
  o.memory = {{0x40000000, 0x80000000}};
  o.firmware_map_path = std::string(SIM_FIXTURE_DIR) + "/edk2_qemu_virt_2g.map";
  kickstage::Sim_status status;
  std::string out = sim_test::run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel) << out;
  // The count is tied to the fixture: adding or removing an entry there changes this line.
  EXPECT_NE(out.find("  firmware memory map " + o.firmware_map_path +
                     " (27 entries with the image's LoaderCode)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Firmware: 00000000bc430000 - 00000000bc43ffff: ACPIReclaimMemory (reserved)\n"),
            std::string::npos);
  EXPECT_EQ(out.find("It wrote to firmware memory"), std::string::npos);
}

// "kickstage sim --firmware-map" with edk2's map as the loader reads it when
// the UEFI Shell started it: the image's pages lie inside one LoaderCode
// range with the shell's. The simulator takes it, and the loader keeps off
// the shell's pages.
TEST(FirmwareMapFile, SimBootWithTheImageInsideTheShellsLoaderCode) {
  sim_test::Temp_dir dir;
  sim_test::Demo d;
  // The second window, 0xbc000000 - 0xbfffffff, covers the shell's pages, and "-presetmem=" fills
  // RAM, so a loader that did not keep off them would overwrite them.
  d.loader_cmdline = "kickstage -mem=16M@0x80000000 -mem=64M@0xbc000000 -presetmem=0xA5";
  kickstage::Bytes image = sim_test::pack_demo(d);
  kickstage::Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, image);
  // Rounded up to whole pages, from the size of the image laid out in memory rather than of the
  // file: 0x1001 bytes take 2 pages.
  uint64_t pages = (sim_test::board_for(image).memory_image.size() + 0xfff) / 0x1000;
  // The image ends exactly where the shell's code begins, so the two can form one unbroken
  // LoaderCode range.
  o.image_address = 0xbc360000 - pages * 0x1000;
  o.memory = {{0x40000000, 0x80000000}};
  kickstage::Bytes fixture = kickstage::read_file(std::string(SIM_FIXTURE_DIR) + "/edk2_qemu_virt_2g_shell.map");
  std::string map(fixture.begin(), fixture.end());
  char image_line[96];
  // The conventional range gives up exactly the pages LoaderCode gains, leaving neither a gap nor
  // an overlap, which the parser would refuse.
  snprintf(image_line, sizeof image_line, "0x48000000 %#llx ConventionalMemory\n%#llx 0xbc42ffff LoaderCode\n",
           (unsigned long long)(o.image_address - 1), (unsigned long long)o.image_address);
  // Must match the fixture byte for byte, column spacing included.
  const std::string shell_lines = "0x48000000    0xbc35ffff    ConventionalMemory\n"
                                  "0xbc360000    0xbc42ffff    LoaderCode\n";
  // Fatal on purpose: replace() at npos would throw.
  ASSERT_NE(map.find(shell_lines), std::string::npos);
  map.replace(map.find(shell_lines), shell_lines.size(), image_line);
  o.firmware_map_path = dir.path + "/shell.map";
  kickstage::write_file_atomic(o.firmware_map_path, kickstage::Bytes(map.begin(), map.end()));
  kickstage::Sim_status status;
  std::string out = sim_test::run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel) << out;
  // The reported range starts at 0xbc360000 and not at the image's address: the loader's own pages
  // are taken out of the joint range, and only the shell's remain reserved.
  EXPECT_NE(out.find("  Firmware: 00000000bc360000 - 00000000bc42ffff: LoaderCode (boot time)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("It wrote to firmware memory"), std::string::npos) << out;
}

// The simulated firmware hands its map in descriptors of its own size, so
// the loader's room for the map is what it is under that firmware: about 300
// entries fit U-Boot's 40-byte descriptors but not edk2's 48 bytes, and
// under edk2 (the default) the boot stops with the loader's message, as
// there.
TEST(FirmwareMapFile, MapRoomCountedInTheFirmwaresDescriptors) {
  sim_test::Temp_dir dir;
  kickstage::Sim_options o;
  o.image_path = dir.path + "/demo.img";
  kickstage::write_file_atomic(o.image_path, sim_test::pack_demo());
  std::string map;
  char line[96];
  for (uint64_t page = 0; page < 299; ++page) {
    uint64_t first = 0x80000000 + page * 0x1000;
    snprintf(line, sizeof line, "%#llx %#llx ConventionalMemory\n", (unsigned long long)first,
             (unsigned long long)(first + 0xfff));
    map += line;
  }
  map += "0x8012b000 0xffffffff ConventionalMemory\n";
  o.firmware_map_path = dir.path + "/many.map";
  kickstage::write_file_atomic(o.firmware_map_path, kickstage::Bytes(map.begin(), map.end()));

  for (const char* firmware : {"edk2", "uboot"}) {
    o.firmware = firmware;
    host::Board_config config = kickstage::board_config_for(o);
    host::Board_result r = host::run_board(config);
    ASSERT_EQ(r.setup_error, "") << firmware;
    uint64_t bytes = r.firmware_map.size() * config.firmware_descriptor_size;
    ASSERT_GT(r.firmware_map.size(), 300u);
    if (bytes > Firmware_map_buffer_size) {
      EXPECT_STREQ(firmware, "edk2");
      EXPECT_EQ(r.end, host::End::Halted);
      EXPECT_TRUE(r.reset_requested());
      EXPECT_TRUE(sim_test::has(r.transcript, "The firmware's memory map does not fit: " +
                                                  std::to_string(bytes) + " bytes, room for " +
                                                  std::to_string(Firmware_map_buffer_size) + "\r\n" +
                                                  Reboot_prompt))
          << r.transcript;
    } else {
      EXPECT_STREQ(firmware, "uboot");
      EXPECT_EQ(r.end, host::End::Kernel) << r.transcript;
    }
  }

  // The account names the firmware and its descriptors.
  o.firmware = "uboot";
  kickstage::Sim_status status;
  std::string out = sim_test::run(o, &status);
  EXPECT_EQ(status, kickstage::Sim_kernel) << out;
  EXPECT_TRUE(sim_test::has(out, "  firmware uboot: its memory map in descriptors of 40 bytes\n")) << out;
}

}  // namespace
