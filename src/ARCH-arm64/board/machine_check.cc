/*
 * Compares the firmware tree's root "compatible" strings with the board's list; only a readable
 * mismatch yields false.
 */
#include "board/machine_check.h"

#include <libfdt.h>
#include <string.h>

#include "hw.h"

bool runs_on_this_machine(const Board& board) {
  const void* tree = hw::firmware_device_tree();
  if (!tree || fdt_check_header(tree) != 0)
    return true;
  int length = 0;
  const char* names = static_cast<const char*>(fdt_getprop(tree, 0, "compatible", &length));
  if (!names || length <= 0)
    return true;
  // An empty string ends the list: "nxp,s32g2" is 9 characters, so m advances 10 to "nxp,s32g3".
  for (const char* m = board.machines; m && *m; m += strlen(m) + 1)
    if (fdt_stringlist_contains(names, length, m))
      return true;
  return false;
}
