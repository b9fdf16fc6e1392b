#include "boot_modules.h"
#include "hw.h"
#include "init_kip.h"
#include "kassert.h"
#include "kernel_options.h"
#include "byte_order.h"
#include "platform_if.h"
#include "ram.h"

#include <string.h>

// Optional build-time addresses: a processor boot area and a secondary
// processor release address. This build supplies none; undefined weak
// symbols read as 0.
extern "C" char __cpu_boot_start[] __attribute__((weak));
extern "C" char __cpu_boot_end[] __attribute__((weak));
extern "C" char __cpu_release_address[] __attribute__((weak));

namespace {

// Identification registers and their fields in the kernel info page.
struct Id_slot {
  uint64_t uq_kernel_info_t::*field;
  hw::Id_reg reg;
};

#define ID_SLOT(field, ...) {&uq_kernel_info_t::field, hw::Id_reg::field},
constexpr Id_slot id_slots[] = {UQ_KIP_ID_SLOTS(ID_SLOT, UQ_KIP_ID_SKIP)};
#undef ID_SLOT

// The feature strings follow the version string; an empty one ends them.
EL_Support kernel_el_support(const uq_kernel_info_t* kip) {
  Kip_strings strings(kip);
  strings.skip_version_string();
  while (const char* feature = strings.next())
    if (!strcmp(feature, UQ_KIP_FEATURE_HYP))
      return EL_Support::EL2;
  return EL_Support::EL1;
}

}  // namespace

void Platform_arm::write_release_address(Kernel_options* options, uint64_t address) {
  store_le64(options->release_address, address);
}

void Platform_arm::reboot() { hw::halt(); }

void Platform_arm::setup_kernel_config(uq_kernel_info_t* kip) {
  kernel_type = kernel_el_support(kip);
  for (const Id_slot& slot : id_slots)
    kip->*slot.field = hw::read_id_reg(slot.reg);
  kassert_at(kernel_type != EL_Support::Unknown, "src/ARCH-arm64/platform", 63,
             "virtual void Platform_arm::setup_kernel_config(uq_kernel_info_t*)");
  bool at_el2_or_el3 = hw::current_el() & (1u << 3);
  if (kernel_type == EL_Support::EL2 && !at_el2_or_el3)
    panic("Kernel requires EL2 (virtualization) but running in EL1.");
}

void Platform_arm::setup_kernel_options(Kernel_options* options) {
  write_release_address(options, loader_to_phys(__cpu_release_address));
}

void Platform_arm::reserve_cpu_boot() {
  uint64_t start = loader_to_phys(__cpu_boot_start);
  if (!start)
    return;
  uint64_t end = loader_to_phys(__cpu_boot_end);
  regions.add(Region::start_size(start, end - start, ".cpu_boot", Region::Root), true);
}

void Platform_arm::boot_kernel(uint64_t entry) {
  // The loaded kernel, root pagers and root tasks must be runnable where
  // they were copied. Packed modules are data (also of type Root): cache
  // maintenance over them would cost a pass over every module byte.
  for (const Region* r = regions.begin(); r != regions.end(); ++r)
    if ((r->type() == Region::Kern || r->type() == Region::Pivrax || r->type() == Region::Root) &&
        r->name() != module_region_name)
      hw::prepare_code(r->begin(), r->end());
  hw::call_kernel(entry);
  loader_exit(-100);
}
