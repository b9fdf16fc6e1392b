#include "firmware_memory.h"

#include <string.h>

#include "console.h"
#include "elf_loader.h"
#include "kassert.h"
#include "ram.h"

namespace {

// Indexed by type; the leading '.' makes each the name of its Arch region
// (listings print it without the dot). Arrays, not pointers: a table of
// pointers costs the loader a relocation record each.
const char type_names[][25] = {
    ".ReservedMemoryType",  ".LoaderCode",          ".LoaderData",
    ".BootServicesCode",    ".BootServicesData",    ".RuntimeServicesCode",
    ".RuntimeServicesData", ".ConventionalMemory",  ".UnusableMemory",
    ".ACPIReclaimMemory",   ".ACPIMemoryNVS",       ".MemoryMappedIO",
    ".MemoryMappedIOPortSpace", ".PalCode",         ".PersistentMemory",
    ".UnacceptedMemoryType",
};
constexpr unsigned Known_types = sizeof type_names / sizeof type_names[0];
const char oem_type_name[] = ".OemMemoryType";
const char os_type_name[] = ".OsMemoryType";
const char unknown_type_name[] = ".UnknownMemoryType";
const char not_in_map_name[] = ".NotInMemoryMap";

constexpr uint32_t Oem_types_first = 0x70000000u;
constexpr uint32_t Os_types_first = 0x80000000u;

const char* region_name(uint32_t type) {
  if (type < Known_types)
    return type_names[type];
  if (type == Fw_not_in_map)
    return not_in_map_name;
  if (type >= Os_types_first)
    return os_type_name;
  if (type >= Oem_types_first)
    return oem_type_name;
  return unknown_type_name;
}

// How the loader treats a piece of the map; a higher rank wins where
// entries overlap.
enum Use : uint8_t { Free = 0, Own, Boot_time, Kept };

// The map's entries from the buffer's start, the ranges worked out from them
// right behind. Each read of the map overwrites both. An entry and a range
// take one slot each.
alignas(8) uint8_t map_buffer[Firmware_map_buffer_size];
static_assert(sizeof(hw::Firmware_memory_entry) == sizeof(Firmware_range) &&
              alignof(hw::Firmware_memory_entry) == alignof(Firmware_range));
constexpr unsigned Map_slots = Firmware_map_buffer_size / sizeof(Firmware_range);

hw::Firmware_memory_entry* const entries = reinterpret_cast<hw::Firmware_memory_entry*>(map_buffer);
unsigned entry_count;
uint64_t map_key;
bool map_present;
// The pages the firmware loaded the loader image into, once known.
bool own_image_known;
uint64_t own_image_first, own_image_last;

Firmware_range* ranges;  // behind the entries
unsigned range_count;

// Whether the firmware keeps memory of this type once boot services are
// gone. Loader memory that is not the loader's own image counts as boot time.
bool firmware_keeps(uint32_t type) {
  switch (type) {
  case Fw_loader_code:
  case Fw_loader_data:
  case Fw_boot_services_code:
  case Fw_boot_services_data:
  case Fw_conventional: return false;
  default: return true;
  }
}

// Loader memory is the loader's own only on the pages of its image. The
// firmware joins neighbouring entries of one type, so the entry around the
// image may go on into the application that started the loader (a boot
// manager, the UEFI Shell): that part is boot time memory of another program.
Use use_of(const hw::Firmware_memory_entry& e, bool in_own_image) {
  switch (e.type) {
  case Fw_conventional: return Free;
  case Fw_loader_code:
  case Fw_loader_data: return in_own_image ? Own : Boot_time;
  default: return firmware_keeps(e.type) ? Kept : Boot_time;
  }
}

void note_range(uint64_t begin, uint64_t end, uint32_t type, bool kept) {
  if (range_count) {
    Firmware_range& last = ranges[range_count - 1];
    if (last.end + 1 == begin && last.type == type && last.kept == kept) {
      last.end = end;
      return;
    }
  }
  if (entry_count + range_count == Map_slots)
    panic("RAM holds more than %u ranges of firmware memory", Map_slots - entry_count);
  ranges[range_count++] = {begin, end, type, kept};
}

// Reserves [b, e] in "regions" where nothing is reserved yet (the board may
// have reserved device registers there).
void reserve_kept(uint64_t b, uint64_t e, const char* name) {
  for (;;) {
    const Region* c = regions.find(Region(b, e));
    if (!c) {
      regions.add(Region(b, e, name, Region::Arch));
      return;
    }
    if (c->begin() > b)
      regions.add(Region(b, c->begin() - 1, name, Region::Arch));
    if (c->end() >= e)
      return;
    b = c->end() + 1;
  }
}

// Walks m from its first byte: each step takes the piece up to the next
// change of the map or edge of the loader's image, decides it by the
// strongest entry covering it (a piece no entry covers is not in the map)
// and notes it unless it is free.
void guard_ram_region(const Region& m) {
  uint64_t pos = m.begin();
  for (;;) {
    uint64_t piece_last = m.end();
    bool in_own_image = own_image_known && own_image_first <= pos && pos <= own_image_last;
    if (in_own_image && own_image_last < piece_last)
      piece_last = own_image_last;
    else if (own_image_known && own_image_first > pos && own_image_first - 1 < piece_last)
      piece_last = own_image_first - 1;
    Use use = Kept;
    uint32_t type = Fw_not_in_map;
    bool covered = false;
    for (unsigned i = 0; i < entry_count; ++i) {
      const hw::Firmware_memory_entry& e = entries[i];
      if (e.pages == 0)
        continue;
      uint64_t last = firmware_entry_last(e);
      if (e.begin <= pos && pos <= last) {
        Use u = use_of(e, in_own_image);
        if (!covered || u > use) {
          use = u;
          type = e.type;
        }
        covered = true;
        if (last < piece_last)
          piece_last = last;
      } else if (e.begin > pos && e.begin - 1 < piece_last) {
        piece_last = e.begin - 1;
      }
    }
    if (use == Boot_time || use == Kept)
      note_range(pos, piece_last, type, use == Kept);
    if (piece_last >= m.end())
      return;
    pos = piece_last + 1;
  }
}

}  // namespace

uint64_t firmware_entry_last(const hw::Firmware_memory_entry& e) {
  uint64_t room = (~0ull - e.begin) / Firmware_page;
  if (e.pages > room)
    return ~0ull;
  return e.begin + e.pages * Firmware_page - 1;
}

const char* firmware_memory_type_name(uint32_t type) { return region_name(type) + 1; }

bool firmware_memory_type_by_name(const char* name, uint32_t* type) {
  for (uint32_t t = 0; t < Known_types; ++t)
    if (!strcmp(name, type_names[t] + 1)) {
      *type = t;
      return true;
    }
  if (!strcmp(name, not_in_map_name + 1)) {
    *type = Fw_not_in_map;
    return true;
  }
  return false;
}

namespace {

// Reads the map into the buffer, which leaves no ranges; false when there
// is none.
bool read_map() {
  range_count = 0;
  hw::Firmware_memory_map map = hw::firmware_memory_map(map_buffer, sizeof map_buffer);
  switch (map.status) {
  case hw::Firmware_memory_map::Ok: break;
  case hw::Firmware_memory_map::Absent: return false;
  case hw::Firmware_memory_map::Too_large:
    panic("The firmware's memory map does not fit: %lu bytes, room for %lu",
          (unsigned long)map.needed, (unsigned long)map.room);
  default: panic("Cannot read the firmware's memory map (status 0x%lx)", (unsigned long)map.needed);
  }
  kassert(map.count <= Map_slots);
  entry_count = map.count;
  map_key = map.key;
  ranges = reinterpret_cast<Firmware_range*>(entries + entry_count);
  return true;
}

// Works out the ranges from the map read last; announce: prints them and
// reserves the kept ones (not again for the same map).
void guard_ram(bool announce) {
  range_count = 0;
  for (const Region* m = ram.begin(); m != ram.end(); ++m)
    guard_ram_region(*m);
  if (!announce)
    return;
  for (unsigned i = 0; i < range_count; ++i) {
    const Firmware_range& f = ranges[i];
    printf("  Firmware: %016llx - %016llx: %s (%s)\n", (unsigned long long)f.begin,
           (unsigned long long)f.end, firmware_memory_type_name(f.type),
           f.kept ? "reserved" : "boot time");
  }
  for (unsigned i = 0; i < range_count; ++i)
    if (ranges[i].kept)
      reserve_kept(ranges[i].begin, ranges[i].end, region_name(ranges[i].type));
}

// The programs' segments were placed by the earlier map: none may lie on
// firmware memory of the new one.
void check_placed_segments() {
  for (const Region* r = regions.begin(); r != regions.end(); ++r) {
    if (r->type() != Region::Kern && r->type() != Region::Pivrax && r->type() != Region::Root)
      continue;
    if (const Firmware_range* f = firmware_memory_under(*r)) {
      printf("Segment of ");
      print_name(r->name(), Unknown_image_name);
      firmware_memory_stop(*r, *f);
    }
  }
}

}  // namespace

void read_firmware_memory() {
  reset_firmware_memory();
  map_present = read_map();
}

void reserve_firmware_memory(const Region& image) {
  if (!map_present)
    return;
  own_image_known = true;
  own_image_first = page_round_down(image.begin());
  own_image_last = page_round_up(image.end() + 1) - 1;
  guard_ram(true);
}

void recheck_firmware_memory() {
  if (!map_present)
    return;
  uint64_t key = map_key;
  read_map();
  bool changed = map_key != key;
  if (changed)
    printf("  The firmware's memory map changed: reading it again\n");
  guard_ram(changed);
  if (changed)
    check_placed_segments();
}

const Firmware_range* firmware_ranges_begin() { return ranges; }
const Firmware_range* firmware_ranges_end() { return ranges + range_count; }

const Firmware_range* firmware_memory_under(const Region& r) {
  for (unsigned i = 0; i < range_count; ++i)
    if (r.overlaps(Region(ranges[i].begin, ranges[i].end)))
      return &ranges[i];
  return nullptr;
}

void firmware_memory_stop(const Region& target, const Firmware_range& f) {
  panic(" %lx - %lx would overwrite firmware memory %lx - %lx (%s)", (unsigned long)target.begin(),
        (unsigned long)target.end(), (unsigned long)f.begin, (unsigned long)f.end,
        firmware_memory_type_name(f.type));
}

uint64_t find_free_outside_firmware(Region_list& list, Region area, uint64_t size,
                                    unsigned align_bits) {
  for (;;) {
    uint64_t a = list.find_free(area, size, align_bits);
    if (!a)
      return 0;
    const Firmware_range* f = firmware_memory_under(Region(a, a + size - 1));
    if (!f)
      return a;
    if (f->end >= area.end())
      return 0;
    area.begin(f->end + 1);
  }
}

void reset_firmware_memory() {
  entry_count = 0;
  range_count = 0;
  map_key = 0;
  map_present = false;
  own_image_known = false;
}
