#pragma once
// What every board started with a device tree does, whatever its devices:
// the blob as the internal module ".fdt", RAM and reserved memory from the
// tree, the secondary processors' release address from it, and the choice
// of the board by the image's platform name. A board derives from it and
// adds its console and its reset.
#include "board/board.h"
#include "boot_image.h"
#include "boot_modules.h"
#include "board/machine_check.h"
#include "dt.h"
#include "mbi.h"
#include "platform_if.h"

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

class Platform_dt_board : public Platform_arm, public Boot_modules_image_mode {
public:
  ~Platform_dt_board() override {}
  void setup_memory_map() override;
  // The blob handed on as ".fdt" is reserved even when "-mem=" gave RAM
  // and the tree was not scanned.
  void post_memory_setup() override;
  Boot_modules_image_mode* modules() override { return this; }
  // Whether the image's platform name ("uqi:PT") is this board's (the
  // default board's also when it names none), and the firmware's machine
  // one of the board's. Nothing of the board is touched.
  bool probe() override;
  bool accepts(const Image_platform& platform) const;
  void add_internal_modules(Internal_module_list& list) override;
  void setup_kernel_options(Kernel_options* options) override;
  virtual uint64_t boot_dt_address();
  // Where the console's registers are: by default the board's fixed place.
  virtual uint64_t console_base() { return board().uart_base; }
  // Attaches the tree at boot_dt_address, once (a board that needs it
  // before add_internal_modules calls it itself).
  void attach_tree();

  Fdt_module fdt_module{dt};
  Dt dt;

protected:
  // Fills kernel_uart_config from the board's description, with the
  // registers at base.
  void fill_kernel_uart_config(uint64_t base);
  // The page of a register the loader drives is neither RAM to the loader
  // nor to the kernel, whatever "-mem=" says.
  static void reserve_register_page(uint64_t reg, const char* name);

private:
  bool _blob_reserved = false;
  bool _tree_attached = false;
};
