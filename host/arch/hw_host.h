#pragma once
// Host half of the hardware layer: whoever runs loader code on the host (the
// isolation harness, the simulator) decides what registers read and observes
// stores, the kernel call and the endless stop.
#include <cstdint>

#include "firmware_memory.h"
#include "hw.h"

namespace host {

class Hw_backend {
public:
  virtual ~Hw_backend() = default;
  virtual uint64_t mmio_read(uint64_t addr, unsigned width) = 0;
  virtual void mmio_write(uint64_t addr, unsigned width, uint64_t value) = 0;
  virtual uint64_t read_id_reg(hw::Id_reg reg) = 0;
  virtual uint64_t current_el() = 0;
  // PSCI's NOT_SUPPORTED where nobody answers firmware calls.
  virtual uint64_t firmware_call(hw::Conduit, uint32_t) { return ~0ull; }
  virtual void call_kernel(uint64_t entry) = 0;
  [[noreturn]] virtual void halt() = 0;
};

// Plain loads and stores of the given width, for backends that let an
// address through to memory.
uint64_t plain_mmio_read(uint64_t addr, unsigned width);
void plain_mmio_write(uint64_t addr, unsigned width, uint64_t value);

// Without a backend, MMIO goes to plain memory, registers read 0, CurrentEL
// reads EL1, and the kernel call and the stop end the process.
void set_hw_backend(Hw_backend* backend);

// The firmware memory map hw::firmware_memory_map hands the loader; null
// (the default): there is none. The entries must outlive the run. Forgets a
// change set before. The firmware writes descriptor_size bytes per entry
// into the loader's buffer (edk2's size unless told otherwise), so a map
// that would not fit there under that firmware does not fit here either.
void set_firmware_memory_map(const hw::Firmware_memory_entry* entries, unsigned count,
                             uint64_t descriptor_size = Edk2_descriptor_size);

// A map that changes once: from the second read on, hw::firmware_memory_map
// hands these entries under another map key, as a firmware does that
// allocated or freed memory after the loader's first read.
void set_firmware_memory_map_change(const hw::Firmware_memory_entry* entries, unsigned count);

// The device tree hw::firmware_device_tree hands the loader, as a firmware
// installs one in its configuration table; null (the default): none. It
// must outlive the run.
void set_firmware_device_tree(const void* tree);

// Where the loader image lies in simulated memory (see loader_image_bounds).
void set_loader_image_bounds(uint64_t first, uint64_t own_end);

}  // namespace host
