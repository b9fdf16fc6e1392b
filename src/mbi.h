#pragma once
// The module info block handed to the root task: a header, one record per
// module, then the command lines. Also the internal modules the platform
// contributes (such as the device tree).
#include "types.h"

struct uqutil_uqmod_info {
  uint8_t zero0[16];
  uint64_t mods_ptr;    // first record: block + 48
  uint32_t mods_count;
  uint8_t zero1[20];
};
static_assert(sizeof(uqutil_uqmod_info) == 48);
static_assert(offsetof(uqutil_uqmod_info, mods_ptr) == 0x10);
static_assert(offsetof(uqutil_uqmod_info, mods_count) == 0x18);
static_assert(offsetof(uqutil_uqmod_info, zero1) == 0x1C);

struct Mbi_module {
  uint64_t flags;    // module kind for image modules, 0 for internal ones
  uint64_t start;
  uint64_t end;      // one past the last byte
  uint64_t cmdline;  // zero-terminated copy inside the block, 0 if none
};
static_assert(sizeof(Mbi_module) == 32);
static_assert(offsetof(Mbi_module, flags) == 0x00);
static_assert(offsetof(Mbi_module, start) == 0x08);
static_assert(offsetof(Mbi_module, end) == 0x10);
static_assert(offsetof(Mbi_module, cmdline) == 0x18);

// A module that is not part of the image; its name becomes its command line.
class Internal_module {
public:
  explicit Internal_module(const char* name) : name(name) {}
  // Writes the record's start and end.
  virtual void fill_record(Mbi_module& record) = 0;

  Internal_module* next = nullptr;
  const char* name;

protected:
  ~Internal_module() = default;  // static objects only, never deleted through the base
};

struct Internal_module_list {
  Internal_module* head = nullptr;
  uint32_t count = 0;

  // New nodes go to the front.
  void add(Internal_module* module) {
    module->next = head;
    head = module;
    ++count;
  }
};

// Bytes of a command line's slot in the block's string area.
inline uint64_t mbi_string_slot(uint64_t length) { return (length + 1 + 7) & ~uint64_t(7); }
