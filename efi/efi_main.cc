// The entry the gnu-efi stub calls once the image has relocated itself.
#include "efi_firmware.h"
#include "startup.h"
#include "target_runtime.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  // errno lives in thread-local storage: the block must exist before any
  // library call, constructors included.
  setup_tls();
  run_static_constructors();
  efi_init(&efi_firmware, image_handle, system_table);
  loader_main();
  return EFI_SUCCESS;
}
