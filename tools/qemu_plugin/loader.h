/* Where the firmware started the loader. The loader is found by the bytes
 * of its first instructions: when a block starting with them is translated
 * (before any of them runs), that address is the loader's entry, and its
 * first byte lies the entry's offset below. */
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "qemu_plugin_api.h"

/* sig=HEX (the entry's first instruction words, most significant digit
 * first), entry=N (offset of the entry), size=N (bytes the loader's image
 * spans in memory). False if the argument is not one of these or is bad. */
bool loader_argument(const char* arg, bool* bad);
bool loader_configured(void);

/* Looks at a block being translated; true if it is the loader's entry. */
bool loader_check_entry(struct qemu_plugin_tb* tb);

bool loader_found(void);
uint64_t loader_base(void);
void loader_grow(uint64_t size); /* the image spans at least size bytes */
bool loader_contains(uint64_t vaddr);

/* Host address of guest RAM at vaddr, or NULL before the loader was found.
 * Guest RAM is one block of host memory and the firmware maps it one to
 * one, so the distance between the loader's code in guest and in host
 * memory holds for every RAM address. */
volatile uint8_t* guest_ram(uint64_t vaddr);
