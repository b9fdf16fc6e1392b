#include "efi_memory_map.h"

namespace {
alignas(8) uint8_t map_buffer[Efi_memory_map_buffer_size];
}

hw::Firmware_memory_map efi_read_memory_map(EFI_SYSTEM_TABLE* system_table,
                                            hw::Firmware_memory_entry* entries,
                                            unsigned capacity) {
  UINTN size = sizeof map_buffer, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  auto* first = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_buffer);
  EFI_STATUS status = system_table->BootServices->GetMemoryMap(&size, first, &key,
                                                               &descriptor_size, &version);
  if (status == EFI_BUFFER_TOO_SMALL)
    return {hw::Firmware_memory_map::Too_large, 0, size, sizeof map_buffer, 0};
  if (EFI_ERROR(status) || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      size > sizeof map_buffer)
    return {hw::Firmware_memory_map::Failed, 0, uint64_t(status), 0, 0};
  // Descriptors may be larger than the structure: step by the firmware's size.
  unsigned long count = size / descriptor_size;
  if (count > capacity)
    return {hw::Firmware_memory_map::Too_large, 0, count * descriptor_size,
            capacity * descriptor_size, 0};
  for (unsigned long i = 0; i < count; ++i) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map_buffer + i * descriptor_size);
    entries[i] = {d->PhysicalStart, d->NumberOfPages, d->Type};
  }
  return {hw::Firmware_memory_map::Ok, unsigned(count), 0, 0, uint64_t(key)};
}
