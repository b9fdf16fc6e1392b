#include "efi_memory_map.h"

static_assert(sizeof(hw::Firmware_memory_entry) < sizeof(EFI_MEMORY_DESCRIPTOR),
              "entries fit in place of the descriptors");

hw::Firmware_memory_map efi_read_memory_map(EFI_SYSTEM_TABLE* system_table, void* buffer,
                                            uint64_t bytes) {
  UINTN size = bytes, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status = system_table->BootServices->GetMemoryMap(
      &size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer), &key, &descriptor_size, &version);
  if (status == EFI_BUFFER_TOO_SMALL)
    return {hw::Firmware_memory_map::Too_large, 0, size, bytes, 0};
  if (EFI_ERROR(status) || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > bytes)
    return {hw::Firmware_memory_map::Failed, 0, uint64_t(status), 0, 0};
  // Descriptors may be larger than the structure: step by the firmware's
  // size. Converted in place, first to last: entry i is written once
  // descriptor i is read and ends before descriptor i + 1 begins.
  unsigned long count = size / descriptor_size;
  const auto* raw = static_cast<const uint8_t*>(buffer);
  auto* entries = static_cast<hw::Firmware_memory_entry*>(buffer);
  for (unsigned long i = 0; i < count; ++i) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(raw + i * descriptor_size);
    uint64_t begin = d->PhysicalStart, pages = d->NumberOfPages;
    uint32_t type = d->Type;
    entries[i] = {begin, pages, type};
  }
  return {hw::Firmware_memory_map::Ok, unsigned(count), 0, 0, uint64_t(key)};
}
