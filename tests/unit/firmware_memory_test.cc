// The firmware's memory inside RAM: which ranges the loader keeps from its
// writes, what it prints about them, what the kernel gets reserved, and how
// presetting and the free RAM search step around them.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "phys.h"
#include "boot_modules.h"
#include "firmware_memory.h"
#include "hw_host.h"
#include "isolate.h"
#include "phys_mem.h"
#include "ram.h"
#include "region_test_support.h"

using host::End;
using host::run_isolated;
using namespace region_test;

namespace {

using Entry = hw::Firmware_memory_entry;

constexpr uint64_t Mib = 0x100000;
constexpr uint64_t base = 0x62000000;

Entry entry(uint64_t first, uint64_t last, uint32_t type) {
  return {first, (last - first + 1) / Firmware_page, type};
}

// The map the loader reads, the RAM and the loader's image (by default a
// page far below RAM), reserved as "regions" holds it when the guard is set
// up.
void set_up(const std::vector<Entry>& map, const std::vector<Range>& ram_ranges,
            const std::vector<Range>& own = {}) {
  host::set_firmware_memory_map(map.data(), unsigned(map.size()));
  read_firmware_memory();
  init_region_lists(~0ull);
  for (const Range& m : ram_ranges)
    ram.add(Region(m.begin, m.end, ram_name, Region::Ram));
  for (const Range& o : own)
    regions.add(Region(o.begin, o.end, ".kickstage", Region::Boot));
  reserve_firmware_memory(own.empty() ? Region(0x1000, 0x1fff) : Region(own[0].begin, own[0].end));
}

std::string region_lines() {
  std::string out;
  char line[128];
  for (const Region* r = regions.begin(); r != regions.end(); ++r) {
    snprintf(line, sizeof line, "%s [%llx, %llx] %s\n", Region::type_name(r->type()),
             (unsigned long long)r->begin(), (unsigned long long)r->end(), r->name());
    out += line;
  }
  return out;
}

struct Guard_case {
  const char* what;
  std::vector<Entry> map;
  std::vector<Range> ram;
  std::vector<Range> own;
  const char* printed;  // the loader's lines, "\n" line ends
  const char* regions;  // region_lines() afterwards
};

const Guard_case guard_cases[] = {
    {.what = "firmware memory outside RAM: nothing printed, nothing reserved",
     .map = {entry(base, base + Mib - 1, Fw_boot_services_data),
             entry(base + Mib, base + 3 * Mib - 1, Fw_conventional),
             entry(base + 3 * Mib, base + 4 * Mib - 1, 6)},
     .ram = {{base + Mib, base + 3 * Mib - 1}},
     .own = {},
     .printed = "",
     .regions = ""},
    {.what = "boot time and kept ranges, clipped to RAM, neighbours of one type joined",
     .map = {entry(base, base + 0x1fff, Fw_boot_services_data),
             entry(base + 0x2000, base + 0x2fff, Fw_boot_services_data),
             entry(base + 0x3000, base + 0x3fff, Fw_boot_services_code),
             entry(base + 0x4000, base + 0xefff, Fw_conventional),
             entry(base + 0xf000, base + 0x1ffff, 6)},
     .ram = {{base + 0x1000, base + 0x17fff}},
     .own = {},
     .printed = "  Firmware: 0000000062001000 - 0000000062002fff: BootServicesData (boot time)\n"
                "  Firmware: 0000000062003000 - 0000000062003fff: BootServicesCode (boot time)\n"
                "  Firmware: 000000006200f000 - 0000000062017fff: RuntimeServicesData (reserved)\n",
     .regions = "Arch   [6200f000, 62017fff] .RuntimeServicesData\n"},
    {.what = "RAM the map does not describe is kept from use and reserved",
     .map = {entry(base, base + 0xffff, Fw_conventional)},
     .ram = {{base, base + 0x1ffff}},
     .own = {},
     .printed = "  Firmware: 0000000062010000 - 000000006201ffff: NotInMemoryMap (reserved)\n",
     .regions = "Arch   [62010000, 6201ffff] .NotInMemoryMap\n"},
    // The firmware joins the image's LoaderCode pages with those of the
    // application that started the loader (the UEFI Shell) into one entry.
    {.what = "of a loader memory entry only the image's pages are the loader's own, the rest "
             "(the parent application's) is boot time, as is other loader memory",
     .map = {entry(base, base + 0x3fff, Fw_loader_code),
             entry(base + 0x4000, base + 0x5fff, Fw_loader_data),
             entry(base + 0x6000, base + 0xffff, Fw_conventional)},
     .ram = {{base, base + 0xffff}},
     .own = {{base + 0x1000, base + 0x2fff}},
     .printed = "  Firmware: 0000000062000000 - 0000000062000fff: LoaderCode (boot time)\n"
                "  Firmware: 0000000062003000 - 0000000062003fff: LoaderCode (boot time)\n"
                "  Firmware: 0000000062004000 - 0000000062005fff: LoaderData (boot time)\n",
     .regions = "Boot   [62001000, 62002fff] .kickstage\n"},
    {.what = "the image's last page is its own to the page's end; firmware memory under the "
             "image stays guarded",
     .map = {entry(base, base + 0x1fff, Fw_conventional),
             entry(base + 0x2000, base + 0x5fff, Fw_loader_code),
             entry(base + 0x6000, base + 0x6fff, Fw_boot_services_data),
             entry(base + 0x7000, base + 0xffff, Fw_loader_code)},
     .ram = {{base, base + 0xffff}},
     .own = {{base + 0x2000, base + 0x7abc}},
     .printed = "  Firmware: 0000000062006000 - 0000000062006fff: BootServicesData (boot time)\n"
                "  Firmware: 0000000062008000 - 000000006200ffff: LoaderCode (boot time)\n",
     .regions = "Boot   [62002000, 62007abc] .kickstage\n"},
    {.what = "overlapping entries: the stricter use wins",
     .map = {entry(base, base + 0xffff, Fw_conventional),
             entry(base + 0x4000, base + 0x5fff, 10),
             entry(base + 0x5000, base + 0x8fff, Fw_boot_services_data)},
     .ram = {{base, base + 0xffff}},
     .own = {},
     .printed = "  Firmware: 0000000062004000 - 0000000062005fff: ACPIMemoryNVS (reserved)\n"
                "  Firmware: 0000000062006000 - 0000000062008fff: BootServicesData (boot time)\n",
     .regions = "Arch   [62004000, 62005fff] .ACPIMemoryNVS\n"},
    {.what = "types the loader does not know are kept; empty entries count for nothing",
     .map = {entry(base, base + 0xffff, Fw_conventional), {base + 0x1000, 0, 5},
             entry(base + 0x2000, base + 0x2fff, 0x70000001),
             entry(base + 0x3000, base + 0x3fff, 0x80000000), entry(base + 0x4000, base + 0x4fff, 42)},
     .ram = {{base, base + 0xffff}},
     .own = {},
     .printed = "  Firmware: 0000000062002000 - 0000000062002fff: OemMemoryType (reserved)\n"
                "  Firmware: 0000000062003000 - 0000000062003fff: OsMemoryType (reserved)\n"
                "  Firmware: 0000000062004000 - 0000000062004fff: UnknownMemoryType (reserved)\n",
     .regions = "Arch   [62002000, 62002fff] .OemMemoryType\n"
                "Arch   [62003000, 62003fff] .OsMemoryType\n"
                "Arch   [62004000, 62004fff] .UnknownMemoryType\n"},
    {.what = "an entry up to the top of the address space",
     .map = {entry(base, base + 0xffff, Fw_conventional), {base + 0x10000, ~0ull / 4096, 11}},
     .ram = {{base, base + 0x1ffff}},
     .own = {},
     .printed = "  Firmware: 0000000062010000 - 000000006201ffff: MemoryMappedIO (reserved)\n",
     .regions = "Arch   [62010000, 6201ffff] .MemoryMappedIO\n"},
};

TEST(Firmware_memory, GuardedRangesPrintedAndKeptOnesReserved) {
  for (const Guard_case& c : guard_cases) {
    auto r = run_isolated([&] {
      set_up(c.map, c.ram, c.own);
      host::child_report(region_lines());
    });
    EXPECT_EQ(r.end, End::Returned) << c.what;
    EXPECT_EQ(r.console, crlf(c.printed)) << c.what;
    EXPECT_EQ(r.report, c.regions) << c.what;
  }
}

// Without a firmware map (host runs) nothing is guarded and nothing printed.
TEST(Firmware_memory, NoMapNoGuard) {
  auto r = run_isolated([] {
    host::set_firmware_memory_map(nullptr, 0);
    read_firmware_memory();
    init_region_lists(~0ull);
    ram.add(Region(base, base + 0xffff, ram_name, Region::Ram));
    reserve_firmware_memory(Region(base, base + 0xfff));
    host::child_report(firmware_ranges_begin() == firmware_ranges_end() ? "none" : "some");
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.console, "");
  EXPECT_EQ(r.report, "none");
}

// The firmware writes its own descriptors into the loader's buffer: a map
// fits when its descriptors of the firmware's size do, else it stops the
// boot before anything is placed, with the bytes the firmware asked for.
TEST(Firmware_memory, MapThatDoesNotFitStops) {
  struct Case {
    uint64_t descriptor_size;
    unsigned entries;
    const char* console;  // "" when the map is read
  };
  const Case cases[] = {
      {Edk2_descriptor_size, 256, ""},
      {Edk2_descriptor_size, 257, "The firmware's memory map does not fit: 12336 bytes, room for 12288\r\n"},
      {Uboot_descriptor_size, 307, ""},
      {Uboot_descriptor_size, 308, "The firmware's memory map does not fit: 12320 bytes, room for 12288\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<Entry> map(c.entries, entry(base, base + 0xfff, Fw_conventional));
    auto r = run_isolated([&] {
      host::set_firmware_memory_map(map.data(), unsigned(map.size()), c.descriptor_size);
      read_firmware_memory();
    });
    bool fits = !*c.console;
    EXPECT_EQ(r.end, fits ? End::Returned : End::Halted) << c.entries << " x " << c.descriptor_size;
    EXPECT_EQ(r.console, fits ? "" : c.console + Reboot_prompt) << c.entries << " x " << c.descriptor_size;
  }
}

// The ranges share the map's buffer, behind its entries: a map of n entries
// leaves room for 512 - n ranges. n one-page BootServicesData entries one
// page apart make 2n - 1 ranges (each gap is memory the map does not
// describe): 171 entries fill the room exactly, 172 do not fit.
TEST(Firmware_memory, RangesFitBehindTheEntriesOrStop) {
  constexpr unsigned slots = Firmware_map_buffer_size / sizeof(Entry);
  static_assert(slots == 512);
  for (unsigned n : {171u, 172u}) {
    auto r = run_isolated([&] {
      std::vector<Entry> map;
      for (unsigned i = 0; i < n; ++i)
        map.push_back(entry(base + 0x2000 * i, base + 0x2000 * i + 0xfff, Fw_boot_services_data));
      set_up(map, {{base, base + 0x2000 * (n - 1) + 0xfff}});
      host::child_report(std::to_string(firmware_ranges_end() - firmware_ranges_begin()));
    });
    if (n == 171) {
      EXPECT_EQ(r.end, End::Returned);
      EXPECT_EQ(r.report, "341");
    } else {
      EXPECT_EQ(r.end, End::Halted);
      EXPECT_EQ(r.console, "RAM holds more than 340 ranges of firmware memory\r\n" + Reboot_prompt);
    }
  }
}

// Presetting leaves firmware memory alone: boot time ranges split a fill the
// way the stack window does, kept ones are regions; their bytes stay.
TEST(Firmware_memory, PresettingStepsAroundFirmwareMemory) {
  auto r = run_isolated([] {
    host::Phys_mapping memory(base, 0x10000);
    if (!memory.ok()) {
      host::child_report("no mapping");
      return;
    }
    memset(memory.ptr(), 0x11, 0x10000);
    std::vector<Entry> map = {entry(base, base + 0x1fff, Fw_conventional),
                              entry(base + 0x2000, base + 0x2fff, Fw_boot_services_data),
                              entry(base + 0x3000, base + 0x7fff, Fw_conventional),
                              entry(base + 0x8000, base + 0x8fff, 5),
                              entry(base + 0x9000, base + 0xffff, Fw_conventional)};
    set_up(map, {{base, base + 0xffff}});
    regions.add(Region(base + 0x4000, base + 0x4fff, "used", Region::Root));
    preset_free_ram(0xaa, Region(1, 1));
    bool kept = true;
    for (uint64_t a : {base + 0x2000, base + 0x2fff, base + 0x8000, base + 0x8fff})
      kept = kept && *phys_to<uint8_t>(a) == 0x11;
    host::child_report(kept ? "kept" : "overwritten");
  });
  if (r.report == "no mapping")
    FAIL() << "cannot map memory at " << std::hex << base;
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.console,
            crlf("  Firmware: 0000000062002000 - 0000000062002fff: BootServicesData (boot time)\n"
                 "  Firmware: 0000000062008000 - 0000000062008fff: RuntimeServicesCode (reserved)\n"
                 "Presetting memory         62000000 -         62001fff to '0xaa'\n"
                 "Presetting memory         62003000 -         62003fff to '0xaa'\n"
                 "Presetting memory         62005000 -         62007fff to '0xaa'\n"
                 "Presetting memory         62009000 -         6200ffff to '0xaa'\n"));
  EXPECT_EQ(r.report, "kept");
}

struct Search_case {
  const char* what;
  uint64_t size, min_addr;
  uint64_t expected;
};

// RAM [base, base + 0xffff]; boot time memory at +0x2000 (one page) and
// +0x4000 (two pages), kept memory at +0xa000.
const Search_case search_cases[] = {
    {"fits below the first firmware range", 0x2000, 0, base},
    {"steps over one range", 0x1000, base + 0x2000, base + 0x3000},
    {"steps over two ranges", 0x2000, base + 0x1000, base + 0x6000},
    {"steps over kept memory too", 0x3000, base + 0x8000, base + 0xb000},
    {"none left behind the last range", 0x6000, base + 0x6000, 0},
};

TEST(Firmware_memory, FreeRamSearchTreatsFirmwareMemoryAsUsed) {
  for (const Search_case& c : search_cases) {
    auto r = run_isolated([&] {
      std::vector<Entry> map = {entry(base, base + 0xffff, Fw_conventional),
                                entry(base + 0x2000, base + 0x2fff, Fw_boot_services_code),
                                entry(base + 0x4000, base + 0x5fff, Fw_loader_data),
                                entry(base + 0xa000, base + 0xafff, 0)};
      set_up(map, {{base, base + 0xffff}});
      uint64_t found = search_free_ram(c.size, c.min_addr, ~0ull, 12, -1);
      host::child_report(std::to_string(found));
    });
    EXPECT_EQ(r.report, std::to_string(c.expected)) << c.what;
  }
}

// A module moved straight onto firmware memory stops the boot before a byte
// is copied, naming the target, the firmware's range and its type.
TEST(Firmware_memory, ModuleMovedOntoFirmwareMemoryStops) {
  auto r = run_isolated([] {
    std::vector<Entry> map = {entry(base, base + 0x7fff, Fw_conventional),
                              entry(base + 0x8000, base + 0x8fff, Fw_boot_services_data),
                              entry(base + 0x9000, base + 0xffff, Fw_conventional)};
    set_up(map, {{base, base + 0xffff}});
    move_module(3, base + 0x7000, base + 0x1000, 0x1800);
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console,
            crlf("  Firmware: 0000000062008000 - 0000000062008fff: BootServicesData (boot time)\n"
                 "  moving module 03 { 62001000-620027ff } -> { 62007000-620087ff } [6144]\n"
                 "Module 03 62007000 - 620087ff would overwrite firmware memory 62008000 - 62008fff "
                 "(BootServicesData)\n") +
                Reboot_prompt);
}

struct Recheck_case {
  const char* what;
  std::vector<Entry> changed;  // empty: the map stays as it was
  const char* printed;         // "\n" line ends, after the first read's lines
  End end;
  const char* regions;         // region_lines() afterwards, when the check returns
};

// RAM [base, base + 0xffff] with the kernel's segment placed at +0x8000 by
// the first map, which has boot time memory at +0x2000.
const Recheck_case recheck_cases[] = {
    {.what = "an unchanged map key: nothing read anew, nothing printed",
     .changed = {},
     .printed = "",
     .end = End::Returned,
     .regions = "Kern   [62008000, 62008fff] kernel.elf\n"},
    {.what = "a changed map is read again: freed memory is free, new kept memory reserved",
     .changed = {entry(base, base + 0xffff, Fw_conventional),
                 entry(base + 0x4000, base + 0x4fff, Fw_boot_services_data),
                 entry(base + 0xa000, base + 0xafff, 6)},
     .printed = "  The firmware's memory map changed: reading it again\n"
                "  Firmware: 0000000062004000 - 0000000062004fff: BootServicesData (boot time)\n"
                "  Firmware: 000000006200a000 - 000000006200afff: RuntimeServicesData (reserved)\n",
     .end = End::Returned,
     .regions = "Kern   [62008000, 62008fff] kernel.elf\n"
                "Arch   [6200a000, 6200afff] .RuntimeServicesData\n"},
    {.what = "a segment placed by the first map on firmware memory of the new one stops the boot",
     .changed = {entry(base, base + 0xffff, Fw_conventional),
                 entry(base + 0x8000, base + 0x8fff, Fw_boot_services_code)},
     .printed = "  The firmware's memory map changed: reading it again\n"
                "  Firmware: 0000000062008000 - 0000000062008fff: BootServicesCode (boot time)\n"
                "Segment of kernel.elf 62008000 - 62008fff would overwrite firmware memory "
                "62008000 - 62008fff (BootServicesCode)\n",
     .end = End::Halted,
     .regions = ""},
};

// Before its first write to free memory the loader reads the map again and,
// if the firmware changed it, works out the guarded ranges anew.
TEST(Firmware_memory, MapChangedSinceTheFirstReadIsReadAgain) {
  for (const Recheck_case& c : recheck_cases) {
    auto r = run_isolated([&] {
      std::vector<Entry> map = {entry(base, base + 0xffff, Fw_conventional),
                                entry(base + 0x2000, base + 0x2fff, Fw_boot_services_data)};
      set_up(map, {{base, base + 0xffff}});
      if (!c.changed.empty())
        host::set_firmware_memory_map_change(c.changed.data(), unsigned(c.changed.size()));
      regions.add(Region(base + 0x8000, base + 0x8fff, "kernel.elf", Region::Kern));
      recheck_firmware_memory();
      host::child_report(region_lines());
    });
    std::string printed =
        "  Firmware: 0000000062002000 - 0000000062002fff: BootServicesData (boot time)\n" +
        std::string(c.printed);
    EXPECT_EQ(r.end, c.end) << c.what;
    EXPECT_EQ(r.console, crlf(printed) + (c.end == End::Halted ? Reboot_prompt : "")) << c.what;
    EXPECT_EQ(r.report, c.regions) << c.what;
  }
}

// Reading the map again overwrites the ranges in the buffer they share with
// it: an unchanged map gives them back as they were, and they still guard.
TEST(Firmware_memory, RangesStayAfterTheMapIsReadAgainUnchanged) {
  auto r = run_isolated([] {
    std::vector<Entry> map = {entry(base, base + 0xffff, Fw_conventional),
                              entry(base + 0x2000, base + 0x2fff, Fw_boot_services_data),
                              entry(base + 0x8000, base + 0x9fff, 6)};
    set_up(map, {{base, base + 0xffff}});
    recheck_firmware_memory();
    std::string out;
    for (const Firmware_range* f = firmware_ranges_begin(); f != firmware_ranges_end(); ++f)
      out += std::to_string(f->begin - base) + "-" + std::to_string(f->end - base) + " " +
             firmware_memory_type_name(f->type) + (f->kept ? " kept" : "") + "\n";
    out += std::to_string(search_free_ram(0x2000, base + 0x1000, ~0ull, 12, -1) - base);
    host::child_report(out);
  });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.report, "8192-12287 BootServicesData\n32768-40959 RuntimeServicesData kept\n12288");
}

// The names the loader prints are the names the simulator's map file takes.
TEST(Firmware_memory, TypeNamesRoundTrip) {
  for (uint32_t t = 0; t <= 15; ++t) {
    uint32_t back = 99;
    EXPECT_TRUE(firmware_memory_type_by_name(firmware_memory_type_name(t), &back)) << t;
    EXPECT_EQ(back, t);
  }
  uint32_t none;
  EXPECT_FALSE(firmware_memory_type_by_name("OemMemoryType", &none));
  EXPECT_FALSE(firmware_memory_type_by_name("conventionalmemory", &none));
  EXPECT_STREQ(firmware_memory_type_name(Fw_not_in_map), "NotInMemoryMap");
}

}  // namespace
