#pragma once
// What the loader's core, the image tool, the simulator and the QEMU runner
// know about a board: plain facts, one constant description per board in
// its folder (board/NAME/NAME_board.h), listed in board/boards.h.
#include "kickstage/boot_protocol.h"

#include "hw.h"
#include "types.h"

enum class Console_kind : uint8_t { Linflex, Pl011, Mini_uart };

// Bytes 8 to 19 of the kernel UART record; the base (bytes 20 to 27)
// follows from where the console is found.
struct Kernel_uart {
  uint32_t value_8;  // for the kernel reading the record
  uint32_t baud;
  uint16_t irq;
  uint8_t reg_shift;
  uint8_t type;      // which UART: UQ_UART_TYPE_* of the boot protocol
};

// Bits on the line per byte of an 8N1 console: start bit, 8 data bits, stop bit.
inline constexpr unsigned Uart_bits_per_byte = 10;

struct Board {
  const char* name;           // "uqi:PT" of the image, the kernel info page's platform name
  const char* title;          // for people: "S32G"
  uint64_t ram_base;          // "-modaddr" counts from here ("uqi:rambase")
  uint64_t default_mod_addr;  // modules packed behind it without "-modaddr"
  Console_kind console;
  uint64_t uart_base;         // the console without a device tree to say otherwise
  // Where the devices the loader drives lie, [begin, end): what a
  // simulation of the board treats as device registers.
  struct {
    uint64_t begin, end;
  } devices;
  Kernel_uart kernel_uart;
  // The store that completes the board's reset (reset_reg 0: the reset is
  // a firmware call, not a store), by which a simulation sees it.
  uint64_t reset_reg;
  uint32_t reset_value;
  // What a simulation of the board answers in the identification registers.
  const hw::Id_reg_values* id_regs;
};
