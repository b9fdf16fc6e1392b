#pragma once
// Memory the firmware still uses: read from the firmware's memory map before
// anything is placed, and kept from every write of the loader while it runs.
// Inside "RAM" only free conventional memory and the memory the firmware
// loaded the loader image into may be written. What the firmware keeps after
// the loader is gone is also handed to the kernel as reserved memory (Arch
// regions); what only boot services use stays free RAM for the kernel.
#include "hw.h"
#include "page.h"
#include "region.h"

// The firmware's memory types (UEFI numbering) the loader tells apart.
enum Firmware_memory_type : uint32_t {
  Fw_reserved = 0,
  Fw_loader_code = 1,
  Fw_loader_data = 2,
  Fw_boot_services_code = 3,
  Fw_boot_services_data = 4,
  Fw_conventional = 7,
  // Not a firmware type: RAM the firmware's map does not describe at all.
  Fw_not_in_map = 0xffffffffu,
};

// The size of a descriptor as the firmware writes its map (its
// DescriptorSize), measured under QEMU on AArch64.
constexpr uint64_t Edk2_descriptor_size = 48;
constexpr uint64_t Uboot_descriptor_size = 40;

// Bytes of the one buffer that serves the firmware's map from the firmware's
// own descriptors to the guarded ranges: the firmware writes its map into
// it, the map's entries are converted in place to the buffer's start, and
// the ranges worked out from them follow behind the entries. 256
// descriptors of edk2's size (307 of U-Boot's); real firmware gives 20 to
// 100.
constexpr uint64_t Firmware_map_buffer_size = 12 * 1024;
constexpr uint64_t Firmware_page = Page_size;

// A range of RAM the loader must not write, with the firmware type that
// decided it. Neighbours of the same type are one range.
struct Firmware_range {
  uint64_t begin;
  uint64_t end;  // inclusive
  uint32_t type;
  bool kept;     // the firmware keeps it after boot services: reserved for the kernel
};

// The firmware's name of a memory type ("BootServicesData"), or a name for a
// type this loader does not know ("OemMemoryType", "OsMemoryType",
// "UnknownMemoryType") and for Fw_not_in_map ("NotInMemoryMap").
const char* firmware_memory_type_name(uint32_t type);
// The type a name of firmware_memory_type_name stands for; false if none.
// The catch-all names of unknown types give no number.
bool firmware_memory_type_by_name(const char* name, uint32_t* type);

// The last byte of an entry of the firmware's map, clipped at the top of the
// address space.
uint64_t firmware_entry_last(const hw::Firmware_memory_entry& e);

// Reads the firmware's map through the hardware layer; stops the boot when
// it cannot be read or does not fit. Without a firmware map (host runs
// without one) the guard stays off.
void read_firmware_memory();

// Works out the guarded ranges inside "RAM" once RAM and the loader's own
// reservations are known; prints them, and reserves the kept ones in
// "regions" as Arch regions. Prints nothing when RAM holds no firmware
// memory. image is what the firmware loaded the loader image into (image
// base to image base + SizeOfImage): of loader memory only its pages are the
// loader's own. Stops the boot when the ranges do not fit behind the map's
// entries.
void reserve_firmware_memory(const Region& image);

// Called before the loader's first write to memory the firmware calls free:
// reads the map again, and if the firmware has changed it since (its map
// key; timers and events allocate too), says so and works out, prints and
// reserves the guarded ranges anew. Stops the boot should a program's
// segment, placed by the earlier map, now lie on firmware memory.
void recheck_firmware_memory();

// The guarded ranges, in ascending order.
const Firmware_range* firmware_ranges_begin();
const Firmware_range* firmware_ranges_end();

// The first guarded range overlapping r, or null.
const Firmware_range* firmware_memory_under(const Region& r);

// Stops the boot: a write to target would land on the guarded range f. The
// caller has printed what is written ("Segment of kernel.elf"); the message
// goes on with both ranges and the firmware's type.
[[noreturn]] void firmware_memory_stop(const Region& target, const Firmware_range& f);

// list.find_free over area that also steps over guarded ranges; 0 if none.
uint64_t find_free_outside_firmware(Region_list& list, Region area, uint64_t size,
                                    unsigned align_bits);

// Forgets the map and the ranges (tests run many boots in one process).
void reset_firmware_memory();
