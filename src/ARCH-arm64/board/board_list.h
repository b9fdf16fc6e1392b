#pragma once
// Every board, once. A board is its folder's platform class header and one
// line of KICKSTAGE_BOARDS: X(namespace of its facts, platform class). The
// loader's registry, the tools' board list and the simulator's board
// objects are all made from this table.
#include "board/rpi3/platform_rpi3.h"
#include "board/s32g/platform_s32g.h"
#include "board/virt/platform_virt.h"

#define KICKSTAGE_BOARDS(X) \
  X(s32g, Platform_s32g)    \
  X(virt, Platform_virt)    \
  X(rpi3, Platform_rpi3)

// The board of images that name none (every image packed before boards
// had names).
#define KICKSTAGE_DEFAULT_BOARD s32g
