/*
 * Answers the loader's hardware calls on the host. Register, MMIO, firmware-call, kernel-entry and
 * halt requests go to one current backend, the plain one until set_hw_backend replaces it. The
 * firmware memory map, device tree and image bounds bypass the backend: setters store them in
 * globals, and the functions the loader calls read them back. The setters copy no map entries and
 * take no locks, so they belong before the loader code runs.
 */
#include "hw_host.h"

#include <unistd.h>

#include <cstdio>

#include "phys.h"
#include "ram.h"

namespace host {

// Volatile keeps the compiler from dropping or merging accesses. A width other than 1, 2 or 4 is
// taken as 8 bytes.
uint64_t plain_mmio_read(uint64_t addr, unsigned width) {
  switch (width) {
  case 1: return *phys_to<volatile uint8_t>(addr);
  case 2: return *phys_to<volatile uint16_t>(addr);
  case 4: return *phys_to<volatile uint32_t>(addr);
  default: return *phys_to<volatile uint64_t>(addr);
  }
}

void plain_mmio_write(uint64_t addr, unsigned width, uint64_t value) {
  switch (width) {
  // The value is cut to the width: 0x1234 at width 1 stores 0x34.
  case 1: *phys_to<volatile uint8_t>(addr) = uint8_t(value); break;
  case 2: *phys_to<volatile uint16_t>(addr) = uint16_t(value); break;
  case 4: *phys_to<volatile uint32_t>(addr) = uint32_t(value); break;
  default: *phys_to<volatile uint64_t>(addr) = value; break;
  }
}

namespace {

// Leaves firmware_call to the base class, which answers with all ones.
class Plain_backend final : public Hw_backend {
public:
  uint64_t mmio_read(uint64_t addr, unsigned width) override { return plain_mmio_read(addr, width); }
  void mmio_write(uint64_t addr, unsigned width, uint64_t value) override {
    plain_mmio_write(addr, width, value);
  }
  uint64_t read_id_reg(hw::Id_reg) override { return 0; }
  // CurrentEL holds the level in bits 3:2, so 4 reads as EL1.
  uint64_t current_el() override { return 1u << 2; }
  void call_kernel(uint64_t entry) override {
    // _exit skips the stdio flush, so output still buffered would be lost without this.
    fflush(stdout);
    fprintf(stderr, "kernel entered at %#lx\n", static_cast<unsigned long>(entry));
    _exit(0);
  }
  [[noreturn]] void halt() override {
    fflush(stdout);
    // Status 3 tells a halt from a kernel entry, which ends with 0.
    _exit(3);
  }
};

Plain_backend plain_backend;
// Never null, since set_hw_backend turns null into the plain backend; the hw functions therefore
// call through it unchecked. Not owned.
Hw_backend* backend = &plain_backend;
Loader_image_bounds image_bounds;
const hw::Firmware_memory_entry* firmware_map;
unsigned firmware_map_count;
const hw::Firmware_memory_entry* changed_map;
unsigned changed_map_count;
unsigned firmware_map_reads;
uint64_t firmware_descriptor_size = Edk2_descriptor_size;
const void* firmware_tree;

}  // namespace

void set_firmware_device_tree(const void* tree) { firmware_tree = tree; }

void set_firmware_memory_map(const hw::Firmware_memory_entry* entries, unsigned count,
                             uint64_t descriptor_size) {
  firmware_map = entries;
  firmware_map_count = entries ? count : 0;
  firmware_descriptor_size = descriptor_size;
  // Drops the change and restarts the read count, so set_firmware_memory_map_change has to come
  // after this call.
  changed_map = nullptr;
  changed_map_count = 0;
  firmware_map_reads = 0;
}

void set_firmware_memory_map_change(const hw::Firmware_memory_entry* entries, unsigned count) {
  changed_map = entries;
  changed_map_count = entries ? count : 0;
}

void set_hw_backend(Hw_backend* b) { backend = b ? b : &plain_backend; }

void set_loader_image_bounds(uint64_t first, uint64_t own_end) { image_bounds = {first, own_end}; }

}  // namespace host

Loader_image_bounds loader_image_bounds() { return host::image_bounds; }

namespace hw {

uint8_t mmio_read8(uint64_t addr) { return uint8_t(host::backend->mmio_read(addr, 1)); }
uint16_t mmio_read16(uint64_t addr) { return uint16_t(host::backend->mmio_read(addr, 2)); }
uint32_t mmio_read32(uint64_t addr) { return uint32_t(host::backend->mmio_read(addr, 4)); }
uint64_t mmio_read64(uint64_t addr) { return host::backend->mmio_read(addr, 8); }
void mmio_write8(uint64_t addr, uint8_t v) { host::backend->mmio_write(addr, 1, v); }
void mmio_write16(uint64_t addr, uint16_t v) { host::backend->mmio_write(addr, 2, v); }
void mmio_write32(uint64_t addr, uint32_t v) { host::backend->mmio_write(addr, 4, v); }
void mmio_write64(uint64_t addr, uint64_t v) { host::backend->mmio_write(addr, 8, v); }
uint64_t read_id_reg(Id_reg reg) { return host::backend->read_id_reg(reg); }
uint64_t current_el() { return host::backend->current_el(); }
// Host memory is executable as mapped; nothing runs there anyway.
void prepare_code(uint64_t, uint64_t) {}
// A simulated map is handed over as the firmware's call would: whole, or
// refused when its descriptors (of the simulated firmware's size) would not
// fit into the caller's buffer. The key is 1 for the first map and 2 for
// the changed one.
Firmware_memory_map firmware_memory_map(void* buffer, uint64_t bytes) {
  if (!host::firmware_map)
    return {Firmware_memory_map::Absent, 0, 0, 0, 0};
  // The count rises even when the read is then refused as too large, so a retry with a bigger
  // buffer is already the second read and gets the changed map, if one is set.
  bool changed = host::firmware_map_reads++ > 0 && host::changed_map;
  const Firmware_memory_entry* map = changed ? host::changed_map : host::firmware_map;
  unsigned n = changed ? host::changed_map_count : host::firmware_map_count;
  auto* entries = static_cast<Firmware_memory_entry*>(buffer);
  // Room is judged by descriptor size, though entries are copied at their own size: 10 entries at
  // 48 bytes need 480, so a 479-byte buffer is refused untouched. This bounds the copy only while
  // a descriptor is no smaller than an entry.
  uint64_t needed = n * host::firmware_descriptor_size;
  if (needed > bytes)
    return {Firmware_memory_map::Too_large, 0, needed, bytes, 0};
  for (unsigned i = 0; i < n; ++i)
    entries[i] = map[i];
  return {Firmware_memory_map::Ok, n, 0, 0, changed ? 2u : 1u};
}
const void* firmware_device_tree() { return host::firmware_tree; }
uint64_t firmware_call(Conduit conduit, uint32_t function) {
  return host::backend->firmware_call(conduit, function);
}
void call_kernel(uint64_t entry) { host::backend->call_kernel(entry); }
// The host takes no interrupts.
uint64_t mask_interrupts() { return 0; }
void restore_interrupts(uint64_t) {}

void halt() {
  host::backend->halt();
  __builtin_unreachable();  // every backend's halt ends the run
}

}  // namespace hw
