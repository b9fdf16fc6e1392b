#pragma once
// The NXP S32G board: console UART, device tree, reset. The arm64 defaults
// of Platform_arm do the rest.
#include "boot_modules.h"
#include "dt.h"
#include "mbi.h"
#include "platform_if.h"
#include "s32g_board.h"

// The first four argument registers the loader was entered with. The EFI
// start never fills it; a host simulation may, to hand over a device tree.
struct Boot_args {
  uint64_t regs[4];
};
extern Boot_args boot_args;

// The device tree blob as an internal module of the module info block.
class Fdt_module final : public Internal_module {
public:
  explicit Fdt_module(const Dt& dt) : Internal_module(".fdt"), dt(dt) {}
  void fill_record(Mbi_module& record) override;

  const Dt& dt;
};

class Platform_s32g : public Platform_arm, public Boot_modules_image_mode {
public:
  ~Platform_s32g() override {}
  void init() override;
  void setup_memory_map() override;
  // The blob handed on as ".fdt" is reserved even when "-mem=" gave RAM
  // and the tree was not scanned; so are the register pages of the UART and
  // the reset where "-mem=" claims RAM over them (QEMU's virt board has RAM
  // there).
  void post_memory_setup() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  void reboot() override;
  void add_internal_modules(Internal_module_list& list) override;
  void setup_kernel_options(Kernel_options* options) override;
  virtual uint64_t boot_dt_address();

  Fdt_module fdt_module{dt};
  Dt dt;

private:
  bool _blob_reserved = false;
};
