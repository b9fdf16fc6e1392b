// The target half of hw::firmware_memory_map for a loader that misreads the
// firmware's map: it takes the first BootServicesData descriptor for free
// memory. The end-to-end tests boot it to see that their comparison with
// the simulator catches a loader whose view of the map is wrong.
#include "efi_firmware.h"
#include "efi_memory_map.h"
#include "firmware_memory.h"

hw::Firmware_memory_map hw::firmware_memory_map(void* buffer, uint64_t bytes) {
  Firmware_memory_map map = efi_read_memory_map(efi_firmware.system_table, buffer, bytes);
  auto* entries = static_cast<Firmware_memory_entry*>(buffer);
  for (unsigned i = 0; map.status == Firmware_memory_map::Ok && i < map.count; ++i)
    if (entries[i].type == Fw_boot_services_data) {
      entries[i].type = Fw_conventional;
      break;
    }
  return map;
}
