#include "board/dt_board.h"

#include <string.h>

#include "dt_setup.h"
#include "page.h"
#include "ram.h"

Boot_args boot_args;

void Fdt_module::fill_record(Mbi_module& record) {
  const uint8_t* blob = static_cast<const uint8_t*>(dt.fdt());
  if (!blob) {
    record.start = record.end = 0;
    return;
  }
  record.start = loader_to_phys(blob);
  record.end = record.start + dt.total_size();
}

bool Platform_dt_board::accepts(const char* platform_name) {
  return strcmp(platform_name, board().name) == 0;
}

void Platform_dt_board::fill_kernel_uart_config(uint64_t base) {
  const Kernel_uart& u = board().kernel_uart;
  struct __attribute__((packed)) {
    uint32_t value_8;
    uint32_t baud;
    uint16_t irq;
    uint8_t reg_shift;
    uint8_t type;
    uint64_t base;
  } const record = {u.value_8, u.baud, u.irq, u.reg_shift, u.type, base};
  static_assert(sizeof record == 20);
  memcpy(kernel_uart_config + 8, &record, sizeof record);  // little-endian target and host
}

void Platform_dt_board::reserve_register_page(uint64_t reg, const char* name) {
  Region r = Region::start_size(page_round_down(reg), Page_size, name, Region::Arch);
  if (ram.find(r))
    regions.add(r);
}

void Platform_dt_board::setup_memory_map() {
  dt.require_tree();
  scan_memory(dt);
  _blob_reserved = true;
}

void Platform_dt_board::post_memory_setup() {
  if (dt.have_tree() && !_blob_reserved) {
    reserve_blob(dt);
    _blob_reserved = true;
  }
}

uint64_t Platform_dt_board::boot_dt_address() { return boot_args.regs[0]; }

void Platform_dt_board::attach_tree() {
  if (_tree_attached)
    return;
  _tree_attached = true;
  dt.attach(phys_to_virt(boot_dt_address()));
}

void Platform_dt_board::add_internal_modules(Internal_module_list& list) {
  attach_tree();
  if (dt.have_tree())
    list.add(&fdt_module);
}

void Platform_dt_board::setup_kernel_options(Kernel_options* options) {
  if (dt.have_tree()) {
    uint64_t address = cpu_release_address(dt);
    if (address != ~0ull) {
      write_release_address(options, address);
      return;
    }
  }
  Platform_arm::setup_kernel_options(options);
}
