#pragma once
// The firmware's memory map through boot service GetMemoryMap, read into the
// caller's buffer (no heap) and converted there into plain entries.
#include "efi_headers.h"
#include "hw.h"

hw::Firmware_memory_map efi_read_memory_map(EFI_SYSTEM_TABLE* system_table, void* buffer,
                                            uint64_t bytes);
