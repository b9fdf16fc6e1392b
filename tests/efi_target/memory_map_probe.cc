// Prints the firmware's memory map as GetMemoryMap gives it to an
// application started like the loader, so that the end-to-end tests can hand
// the simulator a map the loader had no part in. It reads the map with its
// own call rather than the loader's reader, the way the loader does: once,
// into memory of its own image (no allocation changes the map it reads),
// then prints it and switches the machine off.
//
//   memory map: image FIRST LAST      the pages the firmware loaded this program into
//   memory map: FIRST LAST TYPE       one descriptor (TYPE in UEFI numbering)
//   memory map: done, N descriptors of S bytes, key K   (S: its DescriptorSize)
//   memory map: failed, status S
#include "efi_headers.h"

namespace {

alignas(8) uint8_t map_buffer[32 * 1024];

const CHAR16* utf16(const char16_t* text) { return reinterpret_cast<const CHAR16*>(text); }

uint64_t last_byte(uint64_t first, uint64_t bytes) { return first + ((bytes + 0xfff) & ~0xfffull) - 1; }

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  InitializeLib(image_handle, system_table);
  Print(utf16(u"memory map probe\n\r"));

  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_GUID loaded_image_guid = LOADED_IMAGE_PROTOCOL;
  EFI_LOADED_IMAGE* image = nullptr;
  EFI_STATUS status = bs->HandleProtocol(image_handle, &loaded_image_guid, reinterpret_cast<void**>(&image));
  if (!EFI_ERROR(status)) {
    uint64_t base = reinterpret_cast<uint64_t>(image->ImageBase);
    Print(utf16(u"memory map: image 0x%lx 0x%lx\n\r"), base, last_byte(base, image->ImageSize));
  }

  UINTN size = sizeof map_buffer, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  status = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_buffer), &key,
                            &descriptor_size, &version);
  if (EFI_ERROR(status) || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Print(utf16(u"memory map: failed, status 0x%lx\n\r"), uint64_t(status));
  } else {
    UINTN count = size / descriptor_size;
    for (UINTN i = 0; i < count; ++i) {
      const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map_buffer + i * descriptor_size);
      Print(utf16(u"memory map: 0x%lx 0x%lx %d\n\r"), d->PhysicalStart,
            d->PhysicalStart + d->NumberOfPages * 4096 - 1, d->Type);
    }
    Print(utf16(u"memory map: done, %d descriptors of %d bytes, key 0x%lx\n\r"), count, descriptor_size,
          uint64_t(key));
  }
  system_table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
