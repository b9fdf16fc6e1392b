#pragma once
// The kernel info page: one page per node inside the kernel image, which the
// loader finds and fills with what only it knows.
#include <stddef.h>

#include "kickstage/boot_protocol.h"

#include "boot_modules.h"
#include "region.h"
#include "types.h"

// What the startup sequence hands to init_kip.
struct boot_info_t {
  uint64_t kernel_entry;
  uint64_t pivrax_ip;
  uint64_t roottask_ip;
};

static_assert(sizeof(boot_info_t) == 24);

// A memory descriptor as written into the KIP.
using Mem_desc = uq_boot_mem_desc;

// The node's KIP inside the loaded kernel, or null if the kernel marks its
// KIPs and has none for the node.
uq_kernel_info_t* find_kip(const Module_view& kernel, uint64_t kernel_offset, unsigned node);

// The KIP's string area: the version string, then the feature strings, then
// an empty string. Every string must end inside the KIP's page; a walk that
// would leave the page stops the boot.
class Kip_strings {
public:
  explicit Kip_strings(const uq_kernel_info_t* kip);
  // Steps over the version string, which may be empty.
  void skip_version_string();
  // The next string and its length; null at the empty end string.
  const char* next(size_t* length = nullptr);
  // Where the walk stands: the empty end string once next() returned null.
  const char* position() const { return _at; }

private:
  size_t length_here() const;

  const char* _at;
  const char* _page_end;
};

// Gives a further node's KIP the first node's version strings.
void copy_kip_version_strings(const uq_kernel_info_t* first, uq_kernel_info_t* kip);

// The usable-RAM descriptor of a "RAM" entry.
Mem_desc ram_descriptor(const Region& r);
// The descriptor of a "regions" entry; false for types that are not reported.
bool region_descriptor(const Region& r, Mem_desc* desc);

void init_kip(uq_kernel_info_t* uqi, boot_info_t* boot_info, uqutil_uqmod_info* mbi,
              Region_list* ram, Region_list* regions);
