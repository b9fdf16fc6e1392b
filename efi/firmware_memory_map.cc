// Target half of hw::firmware_memory_map: the map of the firmware that
// started the loader.
#include "efi_firmware.h"
#include "efi_memory_map.h"

hw::Firmware_memory_map hw::firmware_memory_map(void* buffer, uint64_t bytes) {
  return efi_read_memory_map(efi_firmware.system_table, buffer, bytes);
}
