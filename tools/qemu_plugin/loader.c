#include "loader.h"

#include <stdint.h>

#include <stdlib.h>
#include <string.h>

static uint8_t signature[64];
static size_t signature_len;
static uint64_t entry_offset, image_size;
static bool found;
static uint64_t base;
static int64_t host_delta;
static bool host_delta_known;

static bool parse_signature(const char* hex) {
  size_t digits = strlen(hex);
  if (digits % 8 || digits / 2 > sizeof signature)
    return false;
  for (size_t w = 0; w < digits / 8; ++w) {
    char word[9];
    memcpy(word, hex + 8 * w, 8);
    word[8] = 0;
    uint32_t v = (uint32_t)strtoul(word, NULL, 16);
    for (int b = 0; b < 4; ++b) /* instructions are stored little-endian */
      signature[4 * w + b] = (uint8_t)(v >> (8 * b));
  }
  signature_len = digits / 2;
  return signature_len >= 8;
}

bool loader_argument(const char* a, bool* bad) {
  if (!strncmp(a, "sig=", 4)) {
    *bad = !parse_signature(a + 4);
  } else if (!strncmp(a, "entry=", 6)) {
    entry_offset = strtoull(a + 6, NULL, 0);
  } else if (!strncmp(a, "size=", 5)) {
    image_size = strtoull(a + 5, NULL, 0);
  } else {
    return false;
  }
  return true;
}

bool loader_configured(void) { return signature_len != 0; }

/* True if the bytes at the block's start are the signature. A block may
 * end before the signature does (at a faulting or undefined first
 * instruction it holds that one alone): the rest is then read from guest
 * RAM behind the block's first instruction, which is one piece of host
 * memory. */
static bool starts_with_signature(struct qemu_plugin_tb* tb) {
  size_t matched = 0, n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n && matched < signature_len; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    size_t len = qemu_plugin_insn_size(insn);
    if (len > signature_len - matched)
      len = signature_len - matched;
    if (memcmp(qemu_plugin_insn_data(insn), signature + matched, len) != 0)
      return false;
    matched += len;
  }
  if (matched < signature_len && n) {
    const uint8_t* host = qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0));
    if (host)
      return memcmp(host + matched, signature + matched, signature_len - matched) == 0;
  }
  return matched >= 8; /* a block shorter than two instructions proves nothing */
}

bool loader_check_entry(struct qemu_plugin_tb* tb) {
  uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
  if (found || !signature_len || vaddr < entry_offset || !starts_with_signature(tb))
    return false;
  found = true;
  base = vaddr - entry_offset;
  void* host = qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0));
  if (host) {
    host_delta = (int64_t)((uint64_t)(uintptr_t)host - vaddr);
    host_delta_known = true;
  }
  return true;
}

bool loader_found(void) { return found; }
uint64_t loader_base(void) { return base; }

void loader_grow(uint64_t size) {
  if (size > image_size)
    image_size = size;
}

bool loader_contains(uint64_t vaddr) { return found && vaddr >= base && vaddr - base < image_size; }

volatile uint8_t* guest_ram(uint64_t vaddr) {
  return host_delta_known ? (volatile uint8_t*)(uintptr_t)(vaddr + (uint64_t)host_delta) : NULL;
}
