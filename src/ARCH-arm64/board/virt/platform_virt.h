#pragma once
// QEMU's virt machine: the PL011 console, found in the device tree where
// there is one, and the reset through PSCI.
#include "board/dt_board.h"
#include "board/virt/virt_board.h"
#include "hw.h"

class Platform_virt : public Platform_dt_board {
public:
  ~Platform_virt() override {}
  const Board& board() const override { return virt::board; }
  void init() override;
  void post_memory_setup() override;
  void reboot() override;

  // The console's registers: the tree's PL011 (the one /chosen's
  // "stdout-path" names, else the first; a disabled one is not there), else
  // QEMU's fixed address. A PL011 whose registers the tree does not give
  // readably, or puts outside the board's devices, stops the boot (on the
  // firmware's console). Read from the tree once.
  uint64_t console_base() override;

  // What the tree's /psci says about the conduit: nothing (no tree, no
  // /psci or no "method"), "hvc", "smc", or nothing usable (a disabled
  // node, a method that is no string or neither of the two).
  enum class Psci_method : uint8_t { Unnamed, Hvc, Smc, Unusable };
  Psci_method psci_method();
  // The conduit of the board's reset: the tree's method, else the one QEMU
  // gives a guest at this exception level (HVC at EL1, SMC at EL2 and
  // above); false when the tree names none that can be used.
  bool reset_conduit(hw::Conduit* conduit);

private:
  uint64_t _uart_base = virt::Uart_base;
  bool _console_read = false;
  Psci_method _psci = Psci_method::Unnamed;
  bool _psci_read = false;
  bool _psci_disabled = false;
  const char* _psci_text = nullptr;  // the method as the tree holds it, if a string
};
