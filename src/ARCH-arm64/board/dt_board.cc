/*
 * Matches an image and the running machine to a board, passes the device tree on as a module, and
 * fills the kernel's UART record and release address. attach_tree does its work once, however
 * often it is called, and _blob_reserved, shared by the two memory setup steps, keeps
 * post_memory_setup from reserving the tree's blob again.
 */
#include "board/dt_board.h"

#include <string.h>

#include "byte_order.h"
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
  // The end is exclusive: a blob of 0x1000 bytes at 0x48000000 ends at 0x48001000.
  record.end = record.start + dt.total_size();
}

bool Platform_dt_board::accepts(const Image_platform& platform) const {
  // An image without a board name is accepted only by the default board, recognised by the address
  // of its description, not by its name.
  if (!platform.named)
    return &board() == &default_board;
  return board_is_named(board(), platform.value, platform.length);
}

bool Platform_dt_board::probe() { return accepts(image_platform()) && runs_on_this_machine(board()); }

// Bytes 0..7 of the record stay as they are (0).
void Platform_dt_board::fill_kernel_uart_config(uint64_t base) {
  const Kernel_uart& u = board().kernel_uart;
  uq_boot_uart record = {};
  store_le(record.clock_hz, u.clock_hz, sizeof record.clock_hz);
  store_le(record.baud, u.baud, sizeof record.baud);
  store_le(record.irq, u.irq, sizeof record.irq);
  record.reg_shift = u.reg_shift;
  record.type = u.type;
  store_le64(record.base, base);
  constexpr size_t from = offsetof(uq_boot_uart, clock_hz);
  memcpy(kernel_uart_config + from, reinterpret_cast<const uint8_t*>(&record) + from, sizeof record - from);
}

void Platform_dt_board::reserve_register_page(uint64_t reg, const char* name) {
  // With 4 KiB pages, a register at 0x3f215040 gives a region starting at 0x3f215000.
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
  // Set before the address is looked at, so a boot without a tree is not tried again either.
  _tree_attached = true;
  // Address 0 is no tree, also on a board whose RAM starts at 0.
  uint64_t address = boot_dt_address();
  dt.attach(address ? phys_to_virt(address) : nullptr);
}

void Platform_dt_board::add_internal_modules(Internal_module_list& list) {
  attach_tree();
  if (dt.have_tree())
    list.add(&fdt_module);
}

void Platform_dt_board::setup_kernel_options(Kernel_options* options) {
  if (dt.have_tree()) {
    uint64_t address = cpu_release_address(dt);
    // All ones means no release address came from the tree; the base class then fills the options,
    // as it does without a tree.
    if (address != ~0ull) {
      write_release_address(options, address);
      return;
    }
  }
  Platform_arm::setup_kernel_options(options);
}
