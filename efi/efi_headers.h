#pragma once
// gnu-efi's declarations (types, protocols, the library functions) and the
// application's entry.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

// The application's entry: the start code of the PE header (pe_header.S)
// calls it once the image has relocated itself.
extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
