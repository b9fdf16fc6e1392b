/*
 * Sets up the console and the reset of a PSCI machine, letting the device tree override fixed
 * defaults. init looks up the UART base once, describes it to the kernel, starts the driver and
 * keeps the base in _uart_base. post_memory_setup reserves the page of that same address, so it
 * has to run after init.
 */
#include "board/virt/platform_virt.h"

#include <string.h>

#include "console.h"
#include "uart_pl011.h"

namespace {

constexpr char Pl011_compatible[] = "arm,pl011";

// Uses only the first "reg" entry; 0 stands for no usable address, which makes console_base fall
// back to the fixed one.
uint64_t reg_address(Node_ref node) {
  Dt::Array_prop<2> view;
  uint64_t address;
  Node_ref parent = node.parent();
  if (!node.reg_view(parent, &view) || !node.reg_entry(parent, view, 0, &address, nullptr))
    return 0;
  return address;
}

// The node "stdout-path" names: a path or an alias, options behind ':'.
Node_ref stdout_node(const Dt& dt) {
  const char* path = dt.node_at_path("/chosen").string_property("stdout-path");
  if (!path)
    return Node_ref(dt.fdt(), -1);
  char name[128];
  // "/pl011@9000000:115200" gives n = 14 and leaves "/pl011@9000000"; without a colon n is the
  // whole length.
  size_t n = strcspn(path, ":");
  // At most 127 characters fit, as the terminator needs the last byte.
  if (n >= sizeof name)
    return Node_ref(dt.fdt(), -1);
  memcpy(name, path, n);
  name[n] = 0;
  if (name[0] != '/') {
    const char* aliased = dt.node_at_path("/aliases").string_property(name);
    return aliased ? dt.node_at_path(aliased) : Node_ref(dt.fdt(), -1);
  }
  return dt.node_at_path(name);
}

}  // namespace

uint64_t Platform_virt::console_base() {
  attach_tree();
  if (dt.have_tree()) {
    Node_ref out = stdout_node(dt);
    if (!out.is_valid() || !out.list_property_contains("compatible", Pl011_compatible))
      out = dt.first_compatible_node(Pl011_compatible);
    if (out.is_valid())
      if (uint64_t base = reg_address(out))
        return base;
  }
  return virt::Uart_base;
}

hw::Conduit Platform_virt::psci_conduit() {
  if (dt.have_tree()) {
    const char* method = dt.node_at_path("/psci").string_property("method");
    if (method && strcmp(method, "hvc") == 0)
      return hw::Conduit::Hvc;
    if (method && strcmp(method, "smc") == 0)
      return hw::Conduit::Smc;
  }
  // CurrentEL holds the level in bits 2 and 3: 0x4 gives 1 and HVC, 0x8 gives 2 and SMC.
  return (hw::current_el() >> 2 & 3) >= 2 ? hw::Conduit::Smc : hw::Conduit::Hvc;
}

void Platform_virt::init() {
  uint64_t base = _uart_base = console_base();
  fill_kernel_uart_config(base);
  static Mmio_regs uart_regs(base, 0);
  static Uart_pl011 uart;
  uart.start_device(&uart_regs);
  set_console_device(&uart);
}

void Platform_virt::post_memory_setup() {
  Platform_dt_board::post_memory_setup();
  reserve_register_page(_uart_base, ".uart");
}

void Platform_virt::reboot() { hw::firmware_call(psci_conduit(), psci::System_reset); }
