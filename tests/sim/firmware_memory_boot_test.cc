// Whole boots on the simulated board under a firmware memory map: the RAM
// the firmware still uses is never written, the memory it keeps reaches the
// kernel as reserved, and a map outside "-mem=" changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_sim.h"
#include "firmware_memory.h"
#include "sim_firmware_map.h"
#include "sim_test_support.h"

namespace {

using host::End;
using sim_test::board_for;
using sim_test::Demo;
using sim_test::pack_demo;

using Entry = hw::Firmware_memory_entry;

using sim_test::has;

constexpr const char* Full_ram_cmdline =
    "kickstage -modaddr 0x01100000 -mem=0x80000000@0x40000000 -presetmem=0xAA";

std::vector<Entry> edk2_map() {
  return kickstage::load_firmware_map(std::string(SIM_FIXTURE_DIR) + "/edk2_qemu_virt_2g.map");
}

// QEMU's virt board with 2 GiB: the RAM the firmware's map describes.
host::Board_config qemu_board(const Demo& d, std::vector<Entry> map) {
  host::Board_config c = board_for(pack_demo(d));
  c.memory = {{0x40000000, 0x80000000}};
  c.firmware_map = std::move(map);
  c.kernel_report = sim_test::kernel_report;
  return c;
}

// Free memory 0x40000000 - 0xbfffffff but for the given ranges.
std::vector<Entry> free_but(const std::vector<Entry>& taken) {
  std::vector<Entry> map;
  uint64_t at = 0x40000000;
  for (const Entry& t : taken) {
    if (t.begin > at)
      map.push_back({at, (t.begin - at) / Firmware_page, Fw_conventional});
    map.push_back(t);
    at = t.begin + t.pages * Firmware_page;
  }
  map.push_back({at, (0xc0000000 - at) / Firmware_page, Fw_conventional});
  return map;
}

// All of QEMU's RAM as "-mem=" under edk2's map, with presetting: the boot
// reaches the kernel, no byte of firmware memory has changed, the kept
// ranges are the kernel's reserved memory and the fills step around the
// boot time ranges.
TEST(FirmwareMemoryBoot, Edk2MapWithAllOfRamAndPresetting) {
  Demo d;
  d.loader_cmdline = Full_ram_cmdline;
  host::Board_result r = host::run_board(qemu_board(d, edk2_map()));
  ASSERT_EQ(r.end, End::Kernel) << r.setup_error << r.transcript;
  EXPECT_FALSE(r.firmware_written) << std::hex << r.firmware_written_address;
  EXPECT_TRUE(has(r.transcript,
                  "  Total RAM: 2048MB\r\n"
                  "  Firmware: 0000000044000000 - 000000004401ffff: BootServicesData (boot time)\r\n"
                  "  Firmware: 000000004771a000 - 000000004773afff: BootServicesData (boot time)\r\n"))
      << r.transcript;
  EXPECT_TRUE(has(r.transcript,
                  "  Firmware: 00000000bfc00000 - 00000000bfd8ffff: RuntimeServicesCode (reserved)\r\n"
                  "  Firmware: 00000000bfd90000 - 00000000bffdffff: RuntimeServicesData (reserved)\r\n"
                  "  Firmware: 00000000bffff000 - 00000000bfffffff: BootServicesData (boot time)\r\n"
                  "  Scanning sample_kernel.elf\r\n"));
  EXPECT_TRUE(has(r.transcript, "Presetting memory         44020000 -         47719fff to '0xaa'\r\n"
                                "Presetting memory         48000000 -"));
  EXPECT_TRUE(has(r.transcript, "Presetting memory         bffe0000 -         bfffefff to '0xaa'\r\n"
                                "Regions of list 'regions'\r\n"));
  // Kept memory reaches the kernel as reserved (Arch) descriptors; boot
  // time memory is part of the one RAM descriptor.
  EXPECT_TRUE(has(r.report, "desc[0]: type=0x1 sub=0 flag=0 start=0x40000000 last=0xbfffffff\n"));
  for (const char* kept : {"start=0xbc430000 last=0xbc43ffff", "start=0xbc440000 last=0xbc4bffff",
                           "start=0xbc4c0000 last=0xbc67ffff", "start=0xbc680000 last=0xbc72ffff",
                           "start=0xbfc00000 last=0xbfd8ffff", "start=0xbfd90000 last=0xbffdffff"})
    EXPECT_TRUE(has(r.report, std::string("type=0xf sub=0 flag=0 ") + kept + "\n")) << kept;
  EXPECT_FALSE(has(r.report, "start=0x44000000"));
  // QEMU's RAM lies under the board's UART and reset registers too: those
  // pages are the board's, not RAM.
  EXPECT_TRUE(has(r.transcript, "Presetting memory         40089000 -         401c7fff to '0xaa'\r\n"
                                "Presetting memory         401c9000 -         43ffffff to '0xaa'\r\n"));
  EXPECT_TRUE(has(r.report, "type=0xf sub=0 flag=0 start=0x401c8000 last=0x401c8fff\n"));
}

// Firmware memory the board has already reserved in part (its register
// pages) is reserved around those pages.
TEST(FirmwareMemoryBoot, KeptMemoryAroundTheBoardsRegisterPages) {
  Demo d;
  d.loader_cmdline = "kickstage -modaddr 0x01100000 -mem=0x80000000@0x40000000";
  host::Board_result r =
      host::run_board(qemu_board(d, free_but({{0x40000000, 0x200, 11}})));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(has(r.transcript,
                  "  Firmware: 0000000040000000 - 00000000401fffff: MemoryMappedIO (reserved)\r\n"));
  std::string arch;
  for (const host::Map_region& g : r.regions)
    if (g.type == 5 && g.begin < 0x40200000) {
      char line[96];
      snprintf(line, sizeof line, "%llx-%llx %s\n", (unsigned long long)g.begin,
               (unsigned long long)g.end, g.name.c_str());
      arch += line;
    }
  EXPECT_EQ(arch,
            "40000000-40077fff .MemoryMappedIO\n40078000-40078fff .reset\n"
            "40079000-40087fff .MemoryMappedIO\n40088000-40088fff .reset\n"
            "40089000-401c7fff .MemoryMappedIO\n401c8000-401c8fff .uart\n"
            "401c9000-401fffff .MemoryMappedIO\n");
}

// A map that leaves the "-mem=" RAM free changes no byte on the UART and
// nothing the kernel receives.
TEST(FirmwareMemoryBoot, MapOutsideRamChangesNothing) {
  Demo d;
  d.loader_cmdline = std::string(sim_test::Demo_cmdline) + " -presetmem=0x55";
  host::Board_config plain = qemu_board(d, {});
  plain.firmware_map.reset();
  host::Board_result without = host::run_board(plain);
  host::Board_result with = host::run_board(qemu_board(d, edk2_map()));
  ASSERT_EQ(without.end, End::Kernel) << without.transcript;
  ASSERT_EQ(with.end, End::Kernel) << with.transcript;
  EXPECT_FALSE(with.firmware_written);
  EXPECT_EQ(with.transcript, without.transcript);
  EXPECT_EQ(with.report, without.report);
  ASSERT_EQ(with.regions.size(), without.regions.size());
  for (size_t i = 0; i < with.regions.size(); ++i) {
    EXPECT_EQ(with.regions[i].begin, without.regions[i].begin);
    EXPECT_EQ(with.regions[i].end, without.regions[i].end);
    EXPECT_EQ(with.regions[i].name, without.regions[i].name);
  }
}

// A kernel linked onto firmware memory cannot be moved: the boot stops
// naming the segment, the firmware's range and its type.
TEST(FirmwareMemoryBoot, FixedSegmentOnFirmwareMemoryStops) {
  Demo d;
  d.loader_cmdline = Full_ram_cmdline;
  host::Board_config c = qemu_board(d, free_but({{0x80400000, 0x200, Fw_boot_services_data}}));
  c.keys = "\r";
  c.endless_keys = false;
  host::Board_result r = host::run_board(c);
  EXPECT_EQ(r.end, End::Halted);
  const std::string stop =
      "  Scanning sample_kernel.elf\r\n"
      "Segment of sample_kernel.elf 80400000 - 80401df8 would overwrite firmware memory "
      "80400000 - 805fffff (BootServicesData)\r\n" + Reboot_prompt;
  ASSERT_GE(r.transcript.size(), stop.size());
  EXPECT_EQ(r.transcript.substr(r.transcript.size() - stop.size()), stop) << r.transcript;
  EXPECT_FALSE(r.firmware_written);
}

// The modules are packed behind "-modaddr" in free memory only: firmware
// memory right at the address pushes them behind it.
TEST(FirmwareMemoryBoot, ModulesPackedBehindFirmwareMemory) {
  Demo d;
  d.loader_cmdline = "kickstage -modaddr 0x01100000 -mem=0x80000000@0x40000000";
  host::Board_result r =
      host::run_board(qemu_board(d, free_but({{0x81300000, 0x100, Fw_boot_services_code}})));
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_FALSE(r.firmware_written);
  EXPECT_TRUE(has(r.transcript, "  Moving up to 4 modules behind 81300000\r\n"));
  EXPECT_TRUE(has(r.transcript, "} -> { 81400000-")) << r.transcript;
  ASSERT_EQ(r.modules.size(), 4u);
  EXPECT_EQ(r.modules[0].start, 0x81400000u);
}

// RAM beyond the map: not written and reserved for the kernel.
TEST(FirmwareMemoryBoot, RamOutsideTheMapIsReserved) {
  Demo d;
  d.loader_cmdline = Full_ram_cmdline;
  host::Board_config c =
      qemu_board(d, {{0x40000000, 0x70000000 / Firmware_page, Fw_conventional}});
  c.image_address = 0x90000000;
  host::Board_result r = host::run_board(c);
  ASSERT_EQ(r.end, End::Kernel) << r.transcript;
  EXPECT_TRUE(has(r.transcript,
                  "  Firmware: 00000000b0000000 - 00000000bfffffff: NotInMemoryMap (reserved)\r\n"))
      << r.transcript;
  EXPECT_TRUE(has(r.report, "type=0xf sub=0 flag=0 start=0xb0000000 last=0xbfffffff\n"));
  EXPECT_TRUE(has(r.transcript, " -         afffffff to '0xaa'\r\nRegions of list")) << r.transcript;
}

// The simulator loads the image into free memory of the map, as a firmware
// does; a map that gives those pages to the firmware is refused.
TEST(FirmwareMemoryBoot, ImageMustLieInFreeMemoryOfTheMap) {
  host::Board_config c = qemu_board(Demo{}, free_but({{0xb0000000, 0x10, Fw_boot_services_data}}));
  char pages[64];
  snprintf(pages, sizeof pages, "0xb0000000 - 0x%llx",
           (unsigned long long)((0xb0000000 + c.memory_image.size() + 0xfff) / 0x1000 * 0x1000 - 1));
  EXPECT_EQ(host::run_board(c).setup_error, std::string("the firmware map gives the image's memory ") +
                                                pages + " to BootServicesData, not ConventionalMemory");
  c.firmware_map = std::vector<Entry>{{0x40000000, 0x1000, Fw_conventional}};
  EXPECT_EQ(host::run_board(c).setup_error, std::string("the firmware map does not show the image's memory ") +
                                                pages + " as ConventionalMemory");
}

// The image's pages become LoaderCode, cut out of the free entry around them.
TEST(FirmwareMemoryBoot, ImagePagesBecomeLoaderCode) {
  std::vector<Entry> map = {{0x40000000, 0x100, Fw_conventional},
                            {0x40100000, 0x10, Fw_boot_services_data}};
  EXPECT_EQ(host::load_image_into_map(map, 0x40010000, 0x1800), "");
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].begin, 0x40000000u);
  EXPECT_EQ(map[0].pages, 0x10u);
  EXPECT_EQ(map[1].begin, 0x40010000u);
  EXPECT_EQ(map[1].pages, 2u);
  EXPECT_EQ(map[1].type, uint32_t(Fw_loader_code));
  EXPECT_EQ(map[2].begin, 0x40012000u);
  EXPECT_EQ(map[2].pages, 0xeeu);
  EXPECT_EQ(map[3].type, uint32_t(Fw_boot_services_data));
}

}  // namespace
