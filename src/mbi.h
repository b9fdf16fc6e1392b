#pragma once
// The module info block handed to the root task: a header, one record per
// module, then the command lines. Also the internal modules the platform
// contributes (such as the device tree).
#include "kickstage/boot_protocol.h"

#include "types.h"

// One record per module: kind (0 for internal modules), range, and the
// address of its command line's copy inside the block (0 if none).
using Mbi_module = uq_boot_mbi_module;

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
