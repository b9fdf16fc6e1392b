#pragma once
// Every board the loader knows, for the tools that choose one by name (the
// image tool, the simulator, the QEMU runner), from the one table in
// board/board_list.h.
#include <stddef.h>

#include "board/board_list.h"

#define KICKSTAGE_BOARD_FACTS(ns, platform) &ns::board,
inline constexpr const Board* all_boards[] = {KICKSTAGE_BOARDS(KICKSTAGE_BOARD_FACTS)};
#undef KICKSTAGE_BOARD_FACTS
inline constexpr size_t board_count = sizeof all_boards / sizeof all_boards[0];
// The board of images that name none.
inline constexpr const Board& default_image_board = KICKSTAGE_DEFAULT_BOARD::board;

constexpr bool board_names_fit() {
  for (const Board* b : all_boards) {
    size_t n = 0;
    while (b->name[n])
      ++n;
    if (n == 0 || n > Board_name_max)
      return false;
  }
  return true;
}
static_assert(board_names_fit(), "a board name is empty or longer than the kernel info page holds");

// The listed board an image's "uqi:PT" value names (length bytes, by
// board_is_named), or null.
inline const Board* board_named_by(const char* value, size_t length) {
  for (const Board* b : all_boards)
    if (board_is_named(*b, value, length))
      return b;
  return nullptr;
}
// The listed board called name, or null.
inline const Board* board_by_name(const char* name) { return board_named_by(name, strlen(name)); }

// The kind of UART the record's type (UQ_UART_TYPE_*) stands for, by the
// boards that use it: "pl011", or "unknown".
inline const char* uart_type_name(unsigned type) {
  for (const Board* b : all_boards)
    if (b->kernel_uart.type == type)
      return console_kind_name(b->console);
  return "unknown";
}
