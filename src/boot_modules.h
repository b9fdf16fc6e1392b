#pragma once
// The module provider: modules carried in the loader image.
#include "types.h"

struct uqutil_uqmod_info;
struct Internal_module_list;

enum Module_kind : unsigned {
  Kind_other = 0,
  Kind_kernel = 1,
  Kind_root_pager = 2,
  Kind_root_task = 3,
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
};

// Lowest free, aligned area of size bytes inside one RAM region, at least
// min_addr and at least 8, not above max_addr (inclusive); 0 if none.
uint64_t search_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                         unsigned align_bits, int node);
