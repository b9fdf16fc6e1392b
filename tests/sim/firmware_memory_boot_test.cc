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
using sim_test::kernel_text_last;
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
  for (const host::Region_record& g : r.regions)
    if (g.type == 5 && g.begin < 0x40200000) {
      char line[96];
      snprintf(line, sizeof line, "%llx-%llx %s\n", (unsigned long long)g.begin,
               (unsigned long long)g.end, r.text(g.name).c_str());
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
    EXPECT_EQ(with.text(with.regions[i].name), without.text(without.regions[i].name));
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
      "Segment of sample_kernel.elf 80400000 - " + kernel_text_last() +
      " would overwrite firmware memory 80400000 - 805fffff (BootServicesData)\r\n" + Reboot_prompt;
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
  EXPECT_EQ(host::run_board(c).setup_error,
            std::string("the firmware map gives the image's memory ") + pages +
                " to BootServicesData, not ConventionalMemory or LoaderCode");
  c.firmware_map = std::vector<Entry>{{0x40000000, 0x1000, Fw_conventional}};
  EXPECT_EQ(host::run_board(c).setup_error, std::string("the firmware map does not show the image's memory ") +
                                                pages + " as ConventionalMemory or LoaderCode");
}

std::string entries_text(const std::vector<Entry>& map) {
  std::string out;
  char line[80];
  for (const Entry& e : map) {
    snprintf(line, sizeof line, "%llx +%llx %s\n", (unsigned long long)e.begin,
             (unsigned long long)e.pages, firmware_memory_type_name(e.type));
    out += line;
  }
  return out;
}

struct Load_case {
  const char* what;
  std::vector<Entry> map;
  const char* loaded;  // entries_text() of the map with the image at 0x40010000, 0x1800 bytes
};

const Load_case load_cases[] = {
    {"cut out of the free entry around them",
     {{0x40000000, 0x100, Fw_conventional}, {0x40100000, 0x10, Fw_boot_services_data}},
     "40000000 +10 ConventionalMemory\n40010000 +2 LoaderCode\n"
     "40012000 +ee ConventionalMemory\n40100000 +10 BootServicesData\n"},
    {"joined with the LoaderCode right above them (the application that started the loader)",
     {{0x40000000, 0x12, Fw_conventional}, {0x40012000, 0x6, Fw_loader_code}},
     "40000000 +10 ConventionalMemory\n40010000 +8 LoaderCode\n"},
    {"inside LoaderCode already (a map read while that application ran): kept as it is",
     {{0x40000000, 0x10, Fw_conventional}, {0x40010000, 0x8, Fw_loader_code}},
     "40000000 +10 ConventionalMemory\n40010000 +8 LoaderCode\n"},
};

// The image's pages become LoaderCode, as the firmware's map shows an
// application it loaded.
TEST(FirmwareMemoryBoot, ImagePagesBecomeLoaderCode) {
  for (const Load_case& c : load_cases) {
    std::vector<Entry> map = c.map;
    EXPECT_EQ(host::load_image_into_map(map, 0x40010000, 0x1800), "") << c.what;
    EXPECT_EQ(entries_text(map), c.loaded) << c.what;
  }
}

std::vector<Entry> shell_map() {
  return kickstage::load_firmware_map(std::string(SIM_FIXTURE_DIR) + "/edk2_qemu_virt_2g_shell.map");
}

constexpr uint64_t Shell_first = 0xbc360000, Shell_last = 0xbc42ffff;

// Started from the UEFI Shell, with "-mem=" over the shell's pages and
// presetting: the firmware shows the image and the shell as one LoaderCode
// entry, of which only the image's pages are the loader's. The shell's are
// boot time memory: not written (the board crashed in the shell's code).
TEST(FirmwareMemoryBoot, StartedFromTheShellItsPagesAreNotWritten) {
  struct Case {
    const char* what;
    bool one_entry;  // the map shows image and shell as one LoaderCode entry already
  };
  for (Case k : {Case{"the shell's LoaderCode right above the image", false},
                 Case{"one LoaderCode entry for the image and the shell", true}}) {
    Demo d;
    d.loader_cmdline = "kickstage -mem=16M@0x80000000 -mem=64M@0xbc000000 -presetmem=0xA5";
    host::Board_config c = qemu_board(d, shell_map());
    uint64_t pages = (c.memory_image.size() + 0xfff) / 0x1000;
    c.image_address = Shell_first - pages * 0x1000;
    if (k.one_entry)
      for (Entry& e : *c.firmware_map) {
        if (e.type == Fw_conventional && firmware_entry_last(e) == c.image_address + pages * 0x1000 - 1)
          e.pages -= pages;
        if (e.type == Fw_loader_code) {
          e.begin = c.image_address;
          e.pages += pages;
        }
      }
    host::Board_result r = host::run_board(c);
    ASSERT_EQ(r.end, End::Kernel) << k.what << ": " << r.setup_error << r.transcript;
    EXPECT_FALSE(r.firmware_written) << k.what << std::hex << " at " << r.firmware_written_address;
    EXPECT_TRUE(has(r.transcript,
                    "  Firmware: 00000000bc360000 - 00000000bc42ffff: LoaderCode (boot time)\r\n"
                    "  Firmware: 00000000bc430000 - 00000000bc43ffff: ACPIReclaimMemory (reserved)\r\n"))
        << k.what << r.transcript;
    // Presetting ends at the image's last page, under the shell.
    EXPECT_TRUE(has(r.transcript, " -         bc35ffff to '0xa5'\r\n")) << k.what << r.transcript;
    for (const host::Region_record& g : r.regions)
      EXPECT_FALSE(g.begin <= Shell_last && Shell_first <= g.end)
          << k.what << ": " << r.text(g.name) << " " << std::hex << g.begin;
  }
}

// The firmware allocates memory between the loader's first read of its map
// and the packing of the modules, right where they would go: the loader
// sees the new map key, reads the map again and packs them behind it.
TEST(FirmwareMemoryBoot, MapThatChangesBeforeTheFirstWriteIsReadAgain) {
  Demo d;
  d.loader_cmdline = "kickstage -modaddr 0x01100000 -mem=0x80000000@0x40000000 -presetmem=0xAA";
  host::Board_config c = qemu_board(d, free_but({{0xbfc00000, 0x190, 5}}));
  c.firmware_map_change =
      free_but({{0x81300000, 0x100, Fw_boot_services_data}, {0xbfc00000, 0x190, 5}});
  host::Board_result r = host::run_board(c);
  ASSERT_EQ(r.end, End::Kernel) << r.setup_error << r.transcript;
  EXPECT_FALSE(r.firmware_written) << std::hex << r.firmware_written_address;
  EXPECT_TRUE(has(r.transcript,
                  "  Scanning sample_root_task.elf\r\n"
                  "  The firmware's memory map changed: reading it again\r\n"
                  "  Firmware: 0000000081300000 - 00000000813fffff: BootServicesData (boot time)\r\n"
                  "  Firmware: 00000000bfc00000 - 00000000bfd8ffff: RuntimeServicesCode (reserved)\r\n"
                  "  Moving up to 4 modules behind 81300000\r\n"))
      << r.transcript;
  ASSERT_EQ(r.modules.size(), 4u);
  EXPECT_EQ(r.modules[0].start, 0x81400000u);
}

}  // namespace
