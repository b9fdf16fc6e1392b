/* The S32G devices the loader drives, on a board where they are plain RAM:
 * the LINFlexD console UART and the reset registers, at the addresses the
 * tool passes from the board's description. On a board QEMU has (its virt
 * machine) nothing is played: only the loader's console bytes are told. After
 * each access of the loader to them the RAM words are set to what the
 * device would show next, so the loader's driver runs as on the board, and
 * what happens is told as events, one text line each, on a file
 * descriptor:
 *
 *   loader 0xADDR   the firmware started the loader there
 *   uart XX N       the loader sent byte XX (hex) on the UART when QEMU
 *                   had written N bytes of the serial console
 *   text XX N       the same, sent by other code (the kernel)
 *   serial N        the loader stored a byte to the data register of
 *                   QEMU's own UART (console=), which made the serial
 *                   console's byte N - 1
 *   type XX         the loader asks QEMU's own UART for a key: the tool
 *                   types byte XX on the serial console
 *   keywait         the loader waits for a key and none is left to give
 *   reset           the loader reset the board (the last reset store)
 *   call            the loader called the firmware (hvc or smc)
 *   restart         the machine started over at its reset vector
 *   kernel          the kernel's entry (kernel=) runs, after the loader started
 */
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "qemu_plugin_api.h"

/* uart=ADDR (the UART's base), reset=ADDR:VALUE (the reset's last store),
 * console=ADDR (the data register of a UART QEMU has itself, whose bytes
 * the loader writes are told, not played), status=ADDR (that UART's status
 * register: a read of it that does not follow a byte sent asks for a key),
 * reset_at=ADDR (a register of QEMU's own whose store by the loader is
 * the reset), kernel=ADDR (the kernel's entry, told when it runs),
 * events=FD, keys=HEX (keys typed when the loader reads the UART, as hex
 * bytes), endless=0|1 (once they are used up, Enter again and again),
 * restart=0 (the machine never starts over: nothing to watch). */
bool board_argument(const char* arg, bool* bad);

void board_loader_found(uint64_t base);
/* Whether a UART is played (uart= given): then every code's accesses to it
 * count, the kernel's too. */
bool board_plays_uart(void);
/* A load or store, after it was performed; loader: by the loader's code.
 * Only the loader's own accesses wait for keys, reset the board or are
 * told as console bytes (console=). */
void board_access(qemu_plugin_meminfo_t info, uint64_t vaddr, bool loader);
/* Every translated block, to see the machine start over. */
void board_translate(struct qemu_plugin_tb* tb);
/* An instruction of the loader being translated. */
void board_loader_insn(struct qemu_plugin_insn* insn);
