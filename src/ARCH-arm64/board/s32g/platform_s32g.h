#pragma once
// The NXP S32G board: the LINFlexD console UART and the reset. The device
// tree board base and the arm64 defaults of Platform_arm do the rest.
#include "board/dt_board.h"
#include "board/s32g/s32g_board.h"

class Platform_s32g : public Platform_dt_board {
public:
  ~Platform_s32g() override {}
  const Board& board() const override { return s32g::board; }
  void init() override;
  // Also the register pages of the UART and the reset where "-mem=" claims
  // RAM over them (QEMU's virt board has RAM there).
  void post_memory_setup() override;
  void reboot() override;
};
