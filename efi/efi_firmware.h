#pragma once
// The loader's whole contact with the UEFI firmware: the record of what the
// firmware handed over, and the set-up that runs before the platform is chosen.
#include "efi_headers.h"
#include "types.h"

struct Efi_firmware {
  EFI_HANDLE image_handle;
  EFI_SYSTEM_TABLE* system_table;
  uint64_t rsdp;  // ACPI root system description pointer, 0 if none
};

extern Efi_firmware efi_firmware;

// Fills the record, prints the banner on the firmware console, makes that
// console the console device and looks up the ACPI root pointer.
void efi_init(Efi_firmware* record, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

// The firmware's configuration table entry for `guid`, or null.
void* configuration_table(EFI_SYSTEM_TABLE* system_table, const EFI_GUID& guid);

// The device tree the firmware installed in its configuration table, or
// null. The loader reads it only to tell which machine it runs on.
const void* efi_device_tree(EFI_SYSTEM_TABLE* system_table);
