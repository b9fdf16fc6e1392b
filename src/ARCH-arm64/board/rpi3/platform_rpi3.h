#pragma once
// The Raspberry Pi 3 Model B: the console on the mini UART, the reset
// through the power manager's watchdog (the firmware offers no PSCI).
#include "board/dt_board.h"
#include "board/rpi3/rpi3_board.h"

class Platform_rpi3 : public Platform_dt_board {
public:
  ~Platform_rpi3() override {}
  const Board& board() const override { return rpi3::board; }
  void init() override;
  void post_memory_setup() override;
  void reboot() override;
};
