// The faulting address read from the firmwares' exception reports, and the
// program it is placed in: the loader's image as the firmware put it, else a
// program's loaded segment where it runs (a moved root task at its offset).
#include <gtest/gtest.h>

#include "boot_modules.h"
#include "qemu_crash.h"

namespace {

TEST(Qemu_crash, AddressFromTheFirmwaresReports) {
  const struct {
    const char* serial;
    std::optional<uint64_t> address;
  } cases[] = {
      {"\r\n\r\nSynchronous Exception at 0x00000000BC416000\r\n", 0xbc416000},
      {"Synchronous Exception at 0x0000000080400040\r\n\r\nSynchronous Exception at 0x0000000000001234\r\n",
       0x80400040},
      // U-Boot: the relocated line first, the address as it is after it.
      {"\"Synchronous Abort\" handler, esr 0x02000000\r\nelr: fffffffffde8c000 lr : 00000000000522a0 (reloc)\r\n"
       "elr: 00000000bdd83000 lr : 00000000bff492a0\r\nx0 : 00000000beecbf60",
       0xbdd83000},
      {"\"Synchronous Abort\" handler, esr 0x96000004\nelr: 0000000080400040 lr : 0000000080400100\n", 0x80400040},
      // The report cut off before its address: nothing to name.
      {"\"Synchronous Abort\" handler, esr 0x02000000\r\nelr: fffffffffde8c000 lr : 00000000000522a0 (reloc)\r\n",
       std::nullopt},
      {"Synchronous Exception at \r\n", std::nullopt},
      {"the machine switched itself off", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kickstage::crash_address(c.serial), c.address) << c.serial;
}

TEST(Qemu_crash, PlacedInTheLoaderOrAProgramSegment) {
  kickstage::Loader_code loader{true, 0xbc3ef000, 0x1b000, "demo.img", {}};
  kickstage::Image_program task;
  task.kind = Kind_root_task;
  task.name = "task.elf";
  task.info.loads = {{0x80c00000, 0x80c013ff}};
  task.offset = -0xa00000;  // moved down to 0x80200000
  std::vector<kickstage::Image_program> programs = {task};
  const struct {
    uint64_t address;
    const char* text;
  } cases[] = {
      {0xbc3ef000, "0xbc3ef000: loader demo.img at offset 0x0 (no symbols: give the loader's ELF file with "
                   "--loader-elf)"},
      {0xbc409fff, "0xbc409fff: loader demo.img at offset 0x1afff (no symbols: give the loader's ELF file with "
                   "--loader-elf)"},
      {0xbc40a000, "0xbc40a000: in none of the image's programs (firmware code, or no code at all)"},
      {0x80200000, "0x80200000: root-task task.elf"},
      {0x802013ff, "0x802013ff: root-task task.elf"},
      {0x80201400, "0x80201400: in none of the image's programs (firmware code, or no code at all)"},
      {0x80c00000, "0x80c00000: in none of the image's programs (firmware code, or no code at all)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kickstage::crash_place_text(kickstage::crash_place(c.address, loader, programs)), c.text);
  loader.started = false;
  EXPECT_EQ(kickstage::crash_place(0xbc3ef000, loader, programs).program, "");
}

}  // namespace
