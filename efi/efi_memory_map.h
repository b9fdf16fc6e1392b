#pragma once
// The firmware's memory map through boot service GetMemoryMap, read into a
// static buffer (no heap) and handed on as plain entries.
#include "efi_headers.h"
#include "hw.h"

// Bytes of the buffer GetMemoryMap writes into.
constexpr unsigned long Efi_memory_map_buffer_size = 24 * 1024;

hw::Firmware_memory_map efi_read_memory_map(EFI_SYSTEM_TABLE* system_table,
                                            hw::Firmware_memory_entry* entries,
                                            unsigned capacity);
