/* Instruction counts of the loader, per function of its symbol table, with
 * the bytes each function stores (a "dc zva" counts as zva= bytes), and the
 * window from the loader's entry to the first block at the kernel entry
 * (firmware calls included).
 *
 *   syms=PATH  lines "offset size name" (hex offset and size)
 *   end=ADDR   the kernel entry
 *   zva=N      bytes one "dc zva" clears (default 64)
 *   out=PATH   where the counts go (default: QEMU's log)
 *
 * Output: "loader_base ADDR", "window N", then for every function that ran
 * "function NAME OFFSET INSTRUCTIONS BYTES_STORED". */
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "qemu_plugin_api.h"

bool icount_argument(const char* arg, bool* bad);
bool icount_configured(void);
/* Reads the symbol file; false if it cannot be read. */
bool icount_start(void);

/* The block at the loader's entry, then every translated block. */
void icount_entry(struct qemu_plugin_tb* tb);
void icount_translate(struct qemu_plugin_tb* tb);
/* The function holding a loader instruction (NULL if none), to be handed
 * to icount_access with each of its memory accesses. */
void* icount_function(uint64_t vaddr);
void icount_access(void* function, qemu_plugin_meminfo_t info);
void icount_exit(void);
