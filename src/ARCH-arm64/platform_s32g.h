#pragma once
// The NXP S32G board: console UART, device tree, reset. The arm64 defaults
// of Platform_arm do the rest.
#include "boot_modules.h"
#include "dt.h"
#include "mbi.h"
#include "platform_if.h"

// The board's facts, used from here by the loader, the host simulator and
// the image tool.
namespace s32g {
inline constexpr char Platform_name[] = "s32g";   // kernel info page, "uqi:PT"
inline constexpr uint64_t Ram_base = 0x80200000;  // "-modaddr" counts from here
inline constexpr uint64_t Default_mod_addr = 0x81300000;  // modules packed behind it
inline constexpr uint64_t Uart_base = 0x401c8000;  // LINFlexD console, register shift 0
// The reset: a byte to the mode register, then the reset controller's
// two words and its key register, written a value and its complement.
inline constexpr uint64_t Reset_mode_reg = 0x40078018;
inline constexpr uint64_t Reset_key_reg = 0x40088000;
inline constexpr uint64_t Reset_ctrl_regs_end = 0x4008800c;
inline constexpr uint32_t Reset_key = 0x5af0;
inline constexpr uint32_t Reset_key_complement = 0xa50f;
}  // namespace s32g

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
  static constexpr uint64_t Uart_base = s32g::Uart_base;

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
