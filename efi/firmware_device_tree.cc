// Target half of hw::firmware_device_tree: the tree of the firmware that
// started the loader.
#include "efi_firmware.h"
#include "hw.h"

const void* hw::firmware_device_tree() { return efi_device_tree(efi_firmware.system_table); }
