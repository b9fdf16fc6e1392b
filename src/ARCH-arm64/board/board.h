#pragma once
// What the loader's core, the image tool, the simulator and the QEMU runner
// know about a board: plain facts, one constant description per board in
// its folder (board/NAME/NAME_board.h), listed in board/boards.h.
#include <string.h>

#include "kickstage/boot_protocol.h"

#include "hw.h"
#include "types.h"

// Every dispatch on it is a switch without a default: a new kind is a
// build error wherever it is not handled yet.
enum class Console_kind : uint8_t { Linflex, Pl011, Mini_uart };

// "linflex", "pl011", "mini_uart": for people and JSON.
inline const char* console_kind_name(Console_kind kind) {
  switch (kind) {
  case Console_kind::Linflex: return "linflex";
  case Console_kind::Pl011: return "pl011";
  case Console_kind::Mini_uart: return "mini_uart";
  }
  return "?";
}

// Bytes 8 to 19 of the kernel UART record; the base (bytes 20 to 27)
// follows from where the console is found.
struct Kernel_uart {
  uint32_t clock_hz;  // the UART's input clock
  uint32_t baud;
  uint16_t irq;
  uint8_t reg_shift;
  uint8_t type;      // which UART: UQ_UART_TYPE_* of the boot protocol
};

// Bits on the line per byte of an 8N1 console: start bit, 8 data bits, stop bit.
inline constexpr unsigned Uart_bits_per_byte = 10;

// What the tools and the simulation know of a board besides: not built
// into the loader, which needs none of it.
struct Board_host_facts {
  const char* title;  // for people: "S32G"
  // What a simulation of the board answers in the identification registers.
  const hw::Id_reg_values* id_regs;
  // A simulated board without --memory and --at: its RAM, and where its
  // firmware puts the image.
  struct {
    uint64_t ram_begin, ram_size, image_address;
  } sim;
  // QEMU's machine ("-M") that runs the board's images, null if none does.
  const char* qemu_machine;
};

struct Board {
  const char* name;           // "uqi:PT" of the image, the kernel info page's platform name
  uint64_t ram_base;          // "-modaddr" counts from here ("uqi:rambase")
  uint64_t default_mod_addr;  // modules packed behind it without "-modaddr"
  Console_kind console;
  uint64_t uart_base;         // the console without a device tree to say otherwise
  // Where the devices the loader drives lie, [begin, end): where a device
  // tree may put them, and what a simulation of the board treats as device
  // registers.
  struct {
    uint64_t begin, end;
  } devices;
  Kernel_uart kernel_uart;
  // The store that completes the board's reset (reset_reg 0: the reset is
  // a firmware call, not a store), by which a simulation sees it.
  uint64_t reset_reg;
  uint32_t reset_value;
  // The machines the board's images run on: the root "compatible" strings
  // of the device tree a firmware installs there, one after the other,
  // each with its zero byte, ended by an empty one (one text, not a table
  // of pointers: each pointer costs the loader a relocation record).
  const char* machines;
#ifdef KICKSTAGE_HOST
  Board_host_facts host;
#endif
};

// The one rule by which the loader and the tools read an image's board
// name ("uqi:PT"): the value's bytes are the board's name, no more and no
// fewer ("virt\0junk" and "virt " are not "virt").
inline bool board_is_named(const Board& board, const char* value, size_t length) {
  return strlen(board.name) == length && memcmp(board.name, value, length) == 0;
}

// Board names fit the kernel info page's platform name, with its zero byte.
inline constexpr size_t Board_name_max = sizeof(uq_boot_kip::platform_name) - 1;
