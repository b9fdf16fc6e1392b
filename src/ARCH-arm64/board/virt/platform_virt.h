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
  // "stdout-path" names, else the first), else QEMU's fixed address.
  uint64_t console_base();
  // The PSCI conduit: the tree's /psci "method", else the one QEMU gives a
  // guest at this exception level (HVC at EL1, SMC at EL2 and above).
  hw::Conduit psci_conduit();

private:
  uint64_t _uart_base = virt::Uart_base;
};
