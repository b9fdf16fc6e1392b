#pragma once
// Which machine the loader runs on, as far as the firmware says: the root
// "compatible" of the device tree it installed in its configuration table.
// Read for that alone: the tree is not attached, nor handed on.
#include "board/board.h"

// Whether board's images run here: the firmware gave no tree, a tree that
// names no machine, or one that names a machine of board.machines.
bool runs_on_this_machine(const Board& board);
