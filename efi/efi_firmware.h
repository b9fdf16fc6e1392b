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
