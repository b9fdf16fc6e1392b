/*
 * Runs the board's console, hands the UART settings and the device tree blob to the kernel, and
 * resets through device registers. init fills the global UART record and option flags, then starts
 * the console. setup_memory_map and post_memory_setup share _blob_reserved, so the blob is
 * reserved in the second only if the first did not run. add_internal_modules attaches the tree
 * from the first boot register and lists the blob as a module.
 */
#include "platform_s32g.h"

#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "dt_setup.h"
#include "hw.h"
#include "kernel_options.h"
#include "page.h"
#include "ram.h"
#include "uart_linflex.h"

Boot_args boot_args;

namespace {

// What the kernel is told about its console UART.
constexpr uq_boot_uart console_uart_record() {
  uq_boot_uart record = {};
  store_le(record.value_8, 0x016e1080, sizeof record.value_8);
  store_le(record.baud, s32g::Uart_baud, sizeof record.baud);
  store_le(record.irq, 0x72, sizeof record.irq);
  record.reg_shift = 0;
  record.value_19 = 2;
  store_le64(record.base, s32g::Uart_base);
  return record;
}

// Bytes 0..7 of the record stay as they are (0).
void fill_kernel_uart_config() {
  static constexpr uq_boot_uart record = console_uart_record();
  constexpr size_t from = offsetof(uq_boot_uart, value_8);
  memcpy(kernel_uart_config + from, reinterpret_cast<const uint8_t*>(&record) + from,
         sizeof record - from);
}

// The page of a register the loader drives is neither RAM to the loader nor
// to the kernel, whatever "-mem=" says.
void reserve_register_page(uint64_t reg, const char* name) {
  // Rounding down finds the page that holds the register: with 4 KiB pages, 0x40078018 gives
  // 0x40078000.
  Region r = Region::start_size(page_round_down(reg), Page_size, name, Region::Arch);
  if (ram.find(r))
    regions.add(r);
}

}  // namespace

void Fdt_module::fill_record(Mbi_module& record) {
  const uint8_t* blob = static_cast<const uint8_t*>(dt.fdt());
  if (!blob) {
    // Without a tree the record is empty, start and end both 0.
    record.start = record.end = 0;
    return;
  }
  record.start = loader_to_phys(blob);
  // The end is exclusive, one past the blob's last byte.
  record.end = record.start + dt.total_size();
}

void Platform_s32g::init() {
  fill_kernel_uart_config();
  kernel_option_flags |= UQ_KOPT_PLATFORM_20 | UQ_KOPT_PLATFORM_21 | UQ_KOPT_PLATFORM_22;
  // Static, because the console goes on using the driver and its registers after init returns.
  static Mmio_regs uart_regs(s32g::Uart_base, 0);
  static Uart_linflex uart;
  uart.start_device(&uart_regs);
  set_console_device(&uart);
}

void Platform_s32g::setup_memory_map() {
  dt.require_tree();
  scan_memory(dt);
  _blob_reserved = true;
}

void Platform_s32g::post_memory_setup() {
  if (dt.have_tree() && !_blob_reserved) {
    reserve_blob(dt);
    _blob_reserved = true;
  }
  reserve_register_page(s32g::Reset_mode_reg, ".reset");
  reserve_register_page(s32g::Reset_key_reg, ".reset");
  reserve_register_page(s32g::Uart_base, ".uart");
}

uint64_t Platform_s32g::boot_dt_address() { return boot_args.regs[0]; }

void Platform_s32g::add_internal_modules(Internal_module_list& list) {
  dt.attach(phys_to_virt(boot_dt_address()));
  if (dt.have_tree())
    list.add(&fdt_module);
}

void Platform_s32g::setup_kernel_options(Kernel_options* options) {
  if (dt.have_tree()) {
    uint64_t address = cpu_release_address(dt);
    // All ones means the tree gives no release address; the base class then writes the build-time
    // one.
    if (address != ~0ull) {
      write_release_address(options, address);
      return;
    }
  }
  Platform_arm::setup_kernel_options(options);
}

// The key pair is a value and its 16-bit complement.
void Platform_s32g::reboot() {
  using namespace s32g;
  hw::mmio_write8(Reset_mode_reg, 0x0f);
  hw::mmio_write32(Reset_key_reg + 4, 2);
  hw::mmio_write32(Reset_key_reg + 8, 1);
  // The key pair goes last, after the mode byte and both control words; 0x5af0 ^ 0xffff = 0xa50f
  // gives the second write.
  hw::mmio_write32(Reset_key_reg, Reset_key);
  hw::mmio_write32(Reset_key_reg, Reset_key_complement);
}
