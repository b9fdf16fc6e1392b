// Invalid files in each of the three passes over an image: each pass stops
// the boot with its own message and the reason from the walk.
#include <gtest/gtest.h>

#include <cstring>

#include "phys.h"
#include "elf_builder.h"
#include "elf_loader.h"
#include "isolate.h"
#include "phys_memory_test.h"

using namespace elf_test;
using host::End;
using host::run_isolated;

namespace {

enum class Pass { Scan, Region, Copy };

// A fault written into the file where it lies in memory.
typedef void (*File_fault)(uint8_t* file);

void put64(uint8_t* at, uint64_t v) { memcpy(at, &v, sizeof v); }
constexpr uint64_t First_phdr = 64;

struct Invalid_case {
  const char* name;
  File_fault fault;
  const char* text;
};

const Invalid_case Faults[] = {
    {"not ELF", [](uint8_t* f) { f[1] = 'X'; }, "no ELF executable"},
    {"32-bit", [](uint8_t* f) { f[4] = 1; }, "wrong ELF architecture"},
    {"big-endian", [](uint8_t* f) { f[5] = 2; }, "wrong ELF architecture"},
    {"x86-64", [](uint8_t* f) { f[0x12] = 62; }, "wrong ELF architecture"},
    {"program headers beyond end", [](uint8_t* f) { put64(f + 0x20, 0x40000); },
     "program headers beyond end of file"},
    {"segment data beyond end", [](uint8_t* f) { put64(f + First_phdr + 0x08, 0x40000); },
     "segment data beyond end of file"},
    {"file size exceeds memory size", [](uint8_t* f) { put64(f + First_phdr + 0x28, 0x10); },
     "segment file size exceeds memory size"},
    {"address wraps", [](uint8_t* f) { put64(f + First_phdr + 0x18, ~0ull - 0xff); },
     "segment address range wraps around"},
};

// The region pass runs after the shift is planned: the free-memory search
// is where the test spoils the file between the two walks.
File_fault pending_fault;
bool spoil_file(const Region&, int) {
  pending_fault(phys_to<uint8_t>(Module_at));
  return true;
}

std::string expected(Pass pass, const char* text) {
  switch (pass) {
  case Pass::Scan:
    return "  Scanning bad\r\n\r\nCould not gather load section infos (" + std::string(text) +
           ")\r\n" + Reboot_prompt;
  case Pass::Region:
    return "  Scanning bad\r\n\r\n\r\nThis is an invalid binary, fix it (" + std::string(text) +
           ").\r\n" + Reboot_prompt;
  case Pass::Copy:
    return "  Loading bad\r\nCan't load module (" + std::string(text) + ")\r\n\r\n" + Reboot_prompt;
  }
  return "";
}

class ElfInvalid : public Phys_memory_test<Ram_begin, Ram_size> {};

// Every fault in every pass.
TEST_F(ElfInvalid, EachPassStopsWithItsMessage) {
  for (Pass pass : {Pass::Scan, Pass::Region, Pass::Copy}) {
    for (const Invalid_case& c : Faults) {
      auto r = run_isolated([&] {
        setup_ram_with_loader();
        Builder b;
        b.load(0x80200000, 0x1000, pattern(0x100));
        b.header(Pt_dynamic, 0x80200800, 0x10);
        std::string attrs;
        Module_view v = place_module(Module_at, b.build(), "bad",
                                     attr_block(attrs, {{"reloc", "1"}}));
        uint64_t offset;
        switch (pass) {
        case Pass::Scan:
          c.fault(phys_to<uint8_t>(Module_at));
          scan_image(v, Region::Kern, &offset, 0, 0x200000);
          break;
        case Pass::Region:
          pending_fault = c.fault;
          memory_manager.accept = spoil_file;
          scan_image(v, Region::Kern, &offset, 0, 0x200000);
          break;
        case Pass::Copy:
          c.fault(phys_to<uint8_t>(Module_at));
          regions.add(Region(0x80200000, 0x80200fff, "bad", Region::Kern));
          load_image(v, "[KERNEL]", 0);
          break;
        }
      });
      EXPECT_EQ(r.end, End::Halted) << c.name;
      EXPECT_EQ(r.console, expected(pass, c.text)) << c.name;
    }
  }
}

}  // namespace
