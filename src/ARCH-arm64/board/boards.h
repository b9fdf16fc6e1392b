#pragma once
// Every board the loader knows, for the tools that choose one by name (the
// image tool, the simulator, the QEMU runner). The loader's own list of
// board objects is src/ARCH-arm64/platform_registry.cc.
#include <string.h>

#include "board/s32g/s32g_board.h"
#include "board/virt/virt_board.h"

inline constexpr const Board* all_boards[] = {&s32g::board, &virt::board};
// The board of images that name none (or one not listed).
inline constexpr const Board& default_image_board = s32g::board;

// The board an image's "uqi:PT" names; the default board for any other name.
inline const Board& board_of_platform(const char* name) {
  for (const Board* b : all_boards)
    if (name && strcmp(name, b->name) == 0)
      return *b;
  return default_image_board;
}
// The listed board called name, or null.
inline const Board* board_by_name(const char* name) {
  for (const Board* b : all_boards)
    if (strcmp(name, b->name) == 0)
      return b;
  return nullptr;
}
