/*
 * Sets up the loader's contact with the firmware: efi_init stores the handles, moves console
 * output to the firmware's console and looks up the ACPI root pointer. The configuration table
 * search it relies on also serves the device tree query, which takes the system table directly and
 * so doesn't need the record filled first.
 */
#include <string.h>

#include "console.h"
#include "efi_console.h"
#include "efi_firmware.h"
#include "phys.h"

Efi_firmware efi_firmware;

namespace {
// Firmware texts go straight to ConOut. They are what gnu-efi's Print wrote
// for "...\n\r" before: it puts a "\r" in front of every "\n".
void firmware_print(EFI_SYSTEM_TABLE* system_table, const char16_t* text) {
  SIMPLE_TEXT_OUTPUT_INTERFACE* out = system_table->ConOut;
  out->OutputString(out, reinterpret_cast<CHAR16*>(const_cast<char16_t*>(text)));
}

}  // namespace

void* configuration_table(EFI_SYSTEM_TABLE* system_table, const EFI_GUID& guid) {
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = system_table->ConfigurationTable[i];
    // The first entry with a matching GUID wins; the 16 bytes are compared whole, as the structure
    // has no padding.
    if (memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0)
      return entry.VendorTable;
  }
  return nullptr;
}

const void* efi_device_tree(EFI_SYSTEM_TABLE* system_table) {
  static const EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;
  return system_table ? configuration_table(system_table, dtb_guid) : nullptr;
}

void efi_init(Efi_firmware* record, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  record->image_handle = image_handle;
  record->system_table = system_table;
  firmware_print(system_table, u"EFI Uq::Kickstage\r\n\r");
  set_console_device(&efi_console);

  // The ACPI 2.0 entry is preferred; the older one is a fallback.
  void* table = configuration_table(system_table, ACPI_20_TABLE_GUID);
  if (!table)
    table = configuration_table(system_table, ACPI_TABLE_GUID);
  if (table) {
    // Kept as a physical address, so 0 can stand for none.
    record->rsdp = loader_to_phys(table);
  } else {
    record->rsdp = 0;
    firmware_print(system_table, u"No RSDP found in EFI system table\r\n\r");
  }
}
