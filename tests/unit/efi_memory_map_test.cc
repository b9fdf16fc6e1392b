// The firmware's memory map read through GetMemoryMap of a fake boot
// services table: descriptors of the firmware's own size converted in place,
// a map too large for the loader's buffer, a failing call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi_memory_map.h"

namespace {

// What the fake GetMemoryMap answers.
struct Answer {
  EFI_STATUS status = EFI_SUCCESS;
  UINTN descriptor_size = 48;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  UINTN size_asked = 0;  // the buffer size the loader offered
};
Answer answer;

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version) {
  answer.size_asked = *size;
  UINTN needed = answer.map.size() * answer.descriptor_size;
  *descriptor_size = answer.descriptor_size;
  *version = 1;
  *key = 7;
  if (EFI_ERROR(answer.status))
    return answer.status;
  if (needed > *size) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = needed;
  auto* bytes = reinterpret_cast<uint8_t*>(map);
  memset(bytes, 0xee, needed);  // the tail of each descriptor is the firmware's
  for (size_t i = 0; i < answer.map.size(); ++i)
    memcpy(bytes + i * answer.descriptor_size, &answer.map[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  return EFI_SUCCESS;
}

class Efi_memory_map_test : public ::testing::Test {
protected:
  void SetUp() override {
    answer = Answer{};
    boot_services.GetMemoryMap = get_memory_map;
    system_table.BootServices = &boot_services;
  }
  hw::Firmware_memory_map read(uint64_t bytes) {
    buffer.assign(bytes / 8, 0);
    return efi_read_memory_map(&system_table, buffer.data(), bytes);
  }
  const hw::Firmware_memory_entry& entry(unsigned i) const {
    return reinterpret_cast<const hw::Firmware_memory_entry*>(buffer.data())[i];
  }
  EFI_BOOT_SERVICES boot_services{};
  EFI_SYSTEM_TABLE system_table{};
  std::vector<uint64_t> buffer;
};

EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.VirtualStart = 0x1234;
  d.NumberOfPages = pages;
  d.Attribute = 0xf;
  return d;
}

// Entries come in the firmware's order, stepped by its descriptor size, with
// the firmware's map key; the whole buffer is offered, and the entries take
// the place of the descriptors from its start, also when the map fills it.
TEST_F(Efi_memory_map_test, ReadsDescriptorsOfTheFirmwaresSize) {
  for (UINTN size : {UINTN(sizeof(EFI_MEMORY_DESCRIPTOR)), UINTN(48), UINTN(64)}) {
    answer.descriptor_size = size;
    answer.map = {descriptor(EfiConventionalMemory, 0x40000000, 0x4000),
                  descriptor(EfiBootServicesData, 0x44000000, 0x20),
                  descriptor(EfiRuntimeServicesCode, 0xbc440000, 0x80)};
    for (unsigned i = 0; i < 20; ++i)
      answer.map.push_back(descriptor(i % 15, 0x100000000 + i * 0x3000, i + 1));
    for (uint64_t bytes : {uint64_t(answer.map.size() * size), uint64_t(4096)}) {
      hw::Firmware_memory_map m = read(bytes);
      ASSERT_EQ(m.status, hw::Firmware_memory_map::Ok) << size;
      EXPECT_EQ(answer.size_asked, bytes);
      ASSERT_EQ(m.count, answer.map.size());
      EXPECT_EQ(entry(0).begin, 0x40000000u);
      EXPECT_EQ(entry(0).pages, 0x4000u);
      EXPECT_EQ(entry(0).type, unsigned(EfiConventionalMemory));
      EXPECT_EQ(entry(1).begin, 0x44000000u);
      EXPECT_EQ(entry(2).type, unsigned(EfiRuntimeServicesCode));
      EXPECT_EQ(entry(2).pages, 0x80u);
      for (unsigned i = 0; i < 20; ++i) {
        EXPECT_EQ(entry(3 + i).begin, 0x100000000 + i * 0x3000) << size << " " << i;
        EXPECT_EQ(entry(3 + i).pages, i + 1) << size << " " << i;
        EXPECT_EQ(entry(3 + i).type, i % 15) << size << " " << i;
      }
      EXPECT_EQ(m.key, 7u);
    }
  }
}

// A map larger than the buffer: the bytes needed and the room, for the
// loader's stop message.
TEST_F(Efi_memory_map_test, TooLargeForTheBuffer) {
  answer.map.assign(5, descriptor(EfiConventionalMemory, 0, 1));
  hw::Firmware_memory_map m = read(4 * 48 + 40);
  EXPECT_EQ(m.status, hw::Firmware_memory_map::Too_large);
  EXPECT_EQ(m.needed, 5u * 48);
  EXPECT_EQ(m.room, 4u * 48 + 40);
}

// Any other failure is passed on with the firmware's status.
TEST_F(Efi_memory_map_test, FailureCarriesTheStatus) {
  answer.status = EFI_INVALID_PARAMETER;
  hw::Firmware_memory_map m = read(4096);
  EXPECT_EQ(m.status, hw::Firmware_memory_map::Failed);
  EXPECT_EQ(m.needed, uint64_t(EFI_INVALID_PARAMETER));
}

}  // namespace
