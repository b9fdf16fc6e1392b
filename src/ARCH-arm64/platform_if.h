#pragma once
// The platform: everything board- or architecture-specific, behind one class.
#include "kernel_options.h"
#include "phys.h"
#include "types.h"

class Boot_modules_image_mode;
struct Internal_module_list;

enum class EL_Support : uint32_t { EL2 = 0, EL1 = 1, Unknown = 2 };

class Platform_arm {
public:
  Platform_arm() = default;
  virtual ~Platform_arm() {}
  virtual void init() = 0;
  virtual void setup_memory_map() = 0;
  virtual void post_memory_setup() {}
  virtual Boot_modules_image_mode* modules() = 0;
  virtual bool probe() = 0;
  // The build's own conversions (src/phys.h), which the loader uses directly.
  virtual uint64_t to_phys(uint64_t addr) { return loader_to_phys(addr); }
  virtual void* to_virt(uint64_t addr) { return phys_to_virt(addr); }
  virtual unsigned num_nodes() { return 1; }
  virtual unsigned first_node() { return 0; }
  virtual unsigned current_node() { return 0; }
  virtual void reboot();
  virtual void add_internal_modules(Internal_module_list& list) { (void)list; }
  virtual void after_node_load(uq_kernel_info_t* kip) { (void)kip; }
  virtual void setup_kernel_config(uq_kernel_info_t* kip);
  virtual void setup_kernel_options(Kernel_options* options);
  virtual void reserve_cpu_boot();
  virtual void boot_kernel(uint64_t entry);

  EL_Support kernel_type = EL_Support::Unknown;

protected:
  // The release address field of the options record is not 8-byte aligned.
  static void write_release_address(Kernel_options* options, uint64_t address);
};

// Filled by the board initialisation, copied into every kernel options record.
extern uint8_t kernel_uart_config[sizeof(uq_boot_uart)];
extern uint32_t kernel_option_flags;

// The registry of platforms linked into the loader, walked by find_platform.
extern Platform_arm* const* platform_registry;
extern unsigned platform_registry_size;

Platform_arm* current_platform();
// Chooses the first registered platform that probes true and initialises it.
void find_platform();
// Makes a platform current without probing (the finder, and tests).
void select_platform(Platform_arm* platform);
// Reset through the current platform; loops forever if that returns.
[[noreturn]] void reboot();
