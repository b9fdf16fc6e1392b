#pragma once
// The module provider: modules carried in the loader image.
#include "kickstage/boot_protocol.h"

#include "region.h"
#include "types.h"

struct Internal_module_list;
struct Modinfo_entry;

// The kinds of the image's module entries, which the module info block's
// records carry on.
enum Module_kind : unsigned {
  Kind_other = UQ_MOD_KIND_OTHER,
  Kind_kernel = UQ_MOD_KIND_KERNEL,
  Kind_root_pager = UQ_MOD_KIND_ROOT_PAGER,
  Kind_root_task = UQ_MOD_KIND_ROOT_TASK,
};

struct Module_view {
  uint64_t start;       // first byte of the module data
  uint64_t end;         // one past the last byte
  const char* name;
  const uint8_t* attrs; // first attribute entry behind "ATTR", or null
};

class Boot_modules_image_mode {
public:
  virtual ~Boot_modules_image_mode() {}
  virtual void reserve_regions();
  virtual Module_view module_at(unsigned index, bool flag);
  virtual unsigned module_count();
  virtual uqutil_uqmod_info* construct_mbi(unsigned long mod_addr,
                                           const Internal_module_list& internal_list);
  virtual void relocate_module(unsigned index, uint64_t dest);
  virtual int find_module_of_kind(unsigned kind, unsigned node);

  // Packs all modules into free RAM at or above mod_addr.
  void relocate_modules_above(uint64_t mod_addr);
  // Every ".Module" region gets sub-type 7; the regions list is merged.
  void finish_module_regions();
};

// Lowest free, aligned area of size bytes inside one RAM region, at least
// min_addr and at least 8, not above max_addr (inclusive); 0 if none.
uint64_t search_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                         unsigned align_bits, int node);

// The "nodes" attribute test: does the module of entry e serve node?
bool module_serves_node(const Modinfo_entry* e, unsigned node);

// The lists the module code places memory with, and an optional hook that may
// refuse a candidate area for a node (none is installed in this system).
struct Memory_manager {
  Region_list* ram;
  Region_list* regions;
  bool (*accept)(const Region& area, int node);
};
extern Memory_manager memory_manager;

// Names of the regions the module code creates; ".Module" regions are
// recognised by this very pointer.
extern const char module_region_name[];    // ".Module"
extern const char modinfo_region_name[];   // ".modinfo"
extern const char mbi_region_name[];       // ".mbi_rt"

// Module indices in entry order, sorted by the modules' present start.
class Module_sorter {
public:
  static constexpr unsigned Capacity = 256;
  // Inserts behind every module starting at or below index's start; fatal
  // when full.
  void insert(Boot_modules_image_mode& provider, uint16_t index);
  const uint16_t* begin() const { return _slots; }
  const uint16_t* end() const { return _fill; }

private:
  uint16_t _slots[Capacity];
  uint16_t* _fill = _slots;
};
extern Module_sorter module_sorter;

// The move of one module with its checks, zero fill and "Root" region.
void move_module(unsigned index, uint64_t dest, uint64_t src, uint64_t size);

// "-verify": the MD5 of every module's data against the digest the image
// records for it, one line per module; a mismatch stops the boot naming the
// module and both digests.
void verify_module_digests(Boot_modules_image_mode& provider);
