#pragma once
// The loader's only way to the hardware. There is an AArch64 implementation
// (src/ARCH-arm64/target/) and a host one (host/arch/hw_host.cc); nothing
// above this layer depends on the build.
#include "kickstage/boot_protocol.h"
#include "types.h"

namespace hw {

// Single loads and stores of exactly the given width to device memory.
uint8_t mmio_read8(uint64_t addr);
uint16_t mmio_read16(uint64_t addr);
uint32_t mmio_read32(uint64_t addr);
uint64_t mmio_read64(uint64_t addr);
void mmio_write8(uint64_t addr, uint8_t value);
void mmio_write16(uint64_t addr, uint16_t value);
void mmio_write32(uint64_t addr, uint32_t value);
void mmio_write64(uint64_t addr, uint64_t value);

// Processor identification registers copied into the kernel info page, in
// the order of their slots there (the table UQ_KIP_ID_SLOTS).
#define HW_ID_REG_NAME(field, ...) field,
enum class Id_reg : unsigned { UQ_KIP_ID_SLOTS(HW_ID_REG_NAME, UQ_KIP_ID_SKIP) Count };

// A value for every identification register, by name: what a board's
// processor answers.
#define HW_ID_REG_VALUE(field, ...) uint64_t field;
struct Id_reg_values {
  UQ_KIP_ID_SLOTS(HW_ID_REG_VALUE, UQ_KIP_ID_SKIP)
};
#undef HW_ID_REG_VALUE
#undef HW_ID_REG_NAME

uint64_t read_id_reg(Id_reg reg);

// Raw CurrentEL: the exception level sits in bits 2 and 3.
uint64_t current_el();

// Makes loaded program memory [begin, last] ready to run: the copied
// instructions are made visible to instruction fetch, and where the
// firmware's translation tables forbid execution there (free memory is
// mapped execute-never by some firmware), that bar is lifted for the range.
// Everything else about the firmware's memory set-up stays as it is.
void prepare_code(uint64_t begin, uint64_t last);

// The firmware's memory map, one entry per descriptor in the firmware's
// order. type is the firmware's memory type number (UEFI numbering).
struct Firmware_memory_entry {
  uint64_t begin;  // first byte, page aligned
  uint64_t pages;  // 4 KiB pages
  uint32_t type;
};

struct Firmware_memory_map {
  enum Status : uint32_t { Ok, Absent, Too_large, Failed } status;
  unsigned count;   // entries stored (Ok)
  uint64_t needed;  // Too_large: bytes the map takes; Failed: the firmware's status
  uint64_t room;    // Too_large: bytes the loader has room for
  uint64_t key;     // Ok: the firmware's map key, new with every change of the map
};

// Reads the firmware's map into buffer (bytes long, 8-byte aligned), which
// the firmware may use whole for its own form of the map; on Ok the buffer
// holds count entries from its start. Absent where no firmware gives one (a
// host run without a simulated map).
Firmware_memory_map firmware_memory_map(void* buffer, uint64_t bytes);

// The device tree the firmware installed in its configuration table (as
// U-Boot does), or null: none, or a host run without a simulated one.
const void* firmware_device_tree();

// A call into the firmware (PSCI, SMC calling convention): x0 = function,
// x1 to x3 zero, by hvc #0 or smc #0. Returns x0, if the call returns.
enum class Conduit : uint8_t { Hvc, Smc };
uint64_t firmware_call(Conduit conduit, uint32_t function);
// Branch with link to the kernel entry, no arguments. Returns only if the
// kernel returns.
void call_kernel(uint64_t entry);

// Masks the processor's interrupts (DAIF.I) and returns the mask as it was,
// for restore_interrupts. While the loader polls a UART that is also the
// firmware's console, the firmware's timer would otherwise run its console
// code, which takes the waiting byte out of the receive FIFO.
uint64_t mask_interrupts();
void restore_interrupts(uint64_t saved);

// The endless stop.
[[noreturn]] void halt();

}  // namespace hw
