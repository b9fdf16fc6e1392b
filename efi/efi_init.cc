#include "console.h"
#include "efi_console.h"
#include "efi_firmware.h"
#include "phys.h"

Efi_firmware efi_firmware;

namespace {
// Print takes UTF-16 text; u"" literals are UTF-16 in every build.
const CHAR16* utf16(const char16_t* text) { return reinterpret_cast<const CHAR16*>(text); }
}  // namespace

void efi_init(Efi_firmware* record, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  record->image_handle = image_handle;
  record->system_table = system_table;
  InitializeLib(image_handle, system_table);
  Print(utf16(u"EFI Uq::Kickstage\n\r"));
  set_console_device(&efi_console);

  EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  EFI_GUID acpi10 = ACPI_TABLE_GUID;
  void* table = nullptr;
  if (!EFI_ERROR(LibGetSystemConfigurationTable(&acpi20, &table)) ||
      !EFI_ERROR(LibGetSystemConfigurationTable(&acpi10, &table))) {
    record->rsdp = loader_to_phys(table);
  } else {
    record->rsdp = 0;
    Print(utf16(u"No RSDP found in EFI system table\n\r"));
  }
}
