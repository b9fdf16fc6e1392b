#include "board/virt/platform_virt.h"

#include <string.h>

#include "console.h"
#include "pl011_regs.h"
#include "uart_pl011.h"

namespace {

constexpr char Pl011_compatible[] = "arm,pl011";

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

// The PL011 the tree makes the console; invalid when it has none.
Node_ref console_node(const Dt& dt) {
  Node_ref out = stdout_node(dt);
  if (out.is_valid() && out.list_property_contains("compatible", Pl011_compatible) && out.is_available())
    return out;
  return dt.first_available_compatible(Pl011_compatible);
}

}  // namespace

uint64_t Platform_virt::console_base() {
  if (_console_read)
    return _uart_base;
  _console_read = true;
  attach_tree();
  Node_ref out = dt.have_tree() ? console_node(dt) : Node_ref(nullptr, -1);
  if (!out.is_valid())
    return _uart_base = virt::Uart_base;
  Node_ref parent = out.parent();
  Dt::Array_prop<2> view;
  uint64_t base;
  if (!out.reg_view(parent, &view) || !out.reg_entry(parent, view, 0, &base, nullptr)) {
    out.print("The console's registers are not given: no readable \"reg\"\n");
    panic("The device tree's console cannot be used");
  }
  // The whole register block the driver reaches lies among the devices.
  const auto& devices = board().devices;
  if (base < devices.begin || base > devices.end - pl011::Block_size) {
    out.print("The console's registers at 0x%llx lie outside the board's devices 0x%llx - 0x%llx\n",
              (unsigned long long)base, (unsigned long long)devices.begin,
              (unsigned long long)(devices.end - 1));
    panic("The device tree's console cannot be used");
  }
  return _uart_base = base;
}

Platform_virt::Psci_method Platform_virt::psci_method() {
  if (_psci_read)
    return _psci;
  _psci_read = true;
  attach_tree();
  Node_ref psci = dt.node_at_path("/psci");
  unsigned len;
  if (!psci.is_valid() || !psci.cell_property("method", &len))
    return _psci = Psci_method::Unnamed;
  _psci_disabled = !psci.is_available();
  _psci_text = psci.string_property("method");
  if (_psci_disabled || !_psci_text)
    return _psci = Psci_method::Unusable;
  if (strcmp(_psci_text, "hvc") == 0)
    return _psci = Psci_method::Hvc;
  if (strcmp(_psci_text, "smc") == 0)
    return _psci = Psci_method::Smc;
  return _psci = Psci_method::Unusable;
}

bool Platform_virt::reset_conduit(hw::Conduit* conduit) {
  switch (psci_method()) {
  case Psci_method::Unnamed:
    *conduit = (hw::current_el() >> 2 & 3) >= 2 ? hw::Conduit::Smc : hw::Conduit::Hvc;
    return true;
  case Psci_method::Hvc: *conduit = hw::Conduit::Hvc; return true;
  case Psci_method::Smc: *conduit = hw::Conduit::Smc; return true;
  case Psci_method::Unusable: return false;
  }
  return false;
}

void Platform_virt::init() {
  uint64_t base = console_base();
  fill_kernel_uart_config(base);
  static Mmio_regs uart_regs(base, 0);
  static Uart_pl011 uart;
  uart.start_device(&uart_regs);
  set_console_device(&uart);
  // A board that cannot be reset is no board to boot on: said where the
  // stop can be read, on the console just set up.
  if (psci_method() == Psci_method::Unusable) {
    Node_ref psci = dt.node_at_path("/psci");
    if (_psci_disabled)
      psci.print("PSCI is disabled\n");
    else if (_psci_text)
      psci.print("The PSCI method \"%s\" is neither \"hvc\" nor \"smc\"\n", _psci_text);
    else
      printf("\n");  // ends the line of the warning about the property
    panic("The board cannot be reset: the device tree names no usable PSCI method");
  }
}

void Platform_virt::post_memory_setup() {
  Platform_dt_board::post_memory_setup();
  reserve_register_page(_uart_base, ".uart");
}

// Without a usable conduit no call is made: the stop is then endless.
void Platform_virt::reboot() {
  hw::Conduit conduit;
  if (reset_conduit(&conduit))
    hw::firmware_call(conduit, psci::System_reset);
}
