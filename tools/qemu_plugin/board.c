#include "board.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "loader.h"

enum {
  uart_base = 0x401C8000,
  uart_end = uart_base + 0x40,
  lincr1 = uart_base + 0x00,
  linier = uart_base + 0x04,
  linsr = uart_base + 0x08,
  uartcr = uart_base + 0x10,
  uartsr = uart_base + 0x14,
  bdrl = uart_base + 0x38,
  bdrm = uart_base + 0x3C,
  dtf = 1u << 1,
  drf = 1u << 2,
  rmb = 1u << 9,
  reset_key = 0x40088000, /* its last store: the complement of the key */
};

static int event_fd = -1;
static uint8_t keys[256];
static size_t key_count, next_key;
static bool endless = true;

static uint32_t status;     /* UARTSR as the device holds it */
static bool key_wait_told, reset_told;
static unsigned reset_vector_runs;

static void event(const char* format, ...) {
  char line[64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (event_fd < 0 || n <= 0)
    return;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(event_fd, line + off, (size_t)(n - off));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    off += w;
  }
}

static bool parse_keys(const char* hex) {
  size_t digits = strlen(hex);
  if (digits % 2 || digits / 2 > sizeof keys)
    return false;
  for (size_t i = 0; i < digits / 2; ++i) {
    char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end;
    keys[i] = (uint8_t)strtoul(byte, &end, 16);
    if (*end)
      return false;
  }
  key_count = digits / 2;
  return true;
}

bool board_argument(const char* a, bool* bad) {
  if (!strncmp(a, "events=", 7)) {
    char* end;
    event_fd = (int)strtol(a + 7, &end, 10);
    *bad = *end || event_fd < 0;
  } else if (!strncmp(a, "keys=", 5)) {
    *bad = !parse_keys(a + 5);
  } else if (!strncmp(a, "endless=", 8)) {
    endless = a[8] == '1';
  } else {
    return false;
  }
  return true;
}

bool board_configured(void) { return event_fd >= 0; }

void board_loader_found(uint64_t base) { event("loader 0x%llx\n", (unsigned long long)base); }

static uint32_t load32(uint64_t addr) {
  volatile uint8_t* p = guest_ram(addr);
  return p ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24 : 0;
}

static void store32(uint64_t addr, uint32_t v) {
  volatile uint8_t* p = guest_ram(addr);
  if (p)
    for (int i = 0; i < 4; ++i)
      p[i] = (uint8_t)(v >> (8 * i));
}

/* A received byte waits as soon as the previous one was taken. */
static void offer_key(void) {
  if (status & rmb)
    return;
  uint8_t key;
  if (next_key < key_count)
    key = keys[next_key];
  else if (endless)
    key = '\r';
  else
    return;
  volatile uint8_t* p = guest_ram(bdrm);
  if (p)
    *p = key;
  status |= rmb | drf;
}

static void show_status(void) { store32(uartsr, status); }

static void uart_store(uint64_t addr) {
  switch (addr) {
  case lincr1: /* init mode while INIT is set, else idle */
    store32(linsr, (load32(lincr1) & 1) ? 0x1000 : 0x2000);
    break;
  case uartsr: { /* write one to clear */
    uint32_t v = load32(uartsr);
    if (v & rmb && status & rmb && next_key < key_count)
      ++next_key;
    status &= ~v;
    offer_key();
    show_status();
    break;
  }
  case bdrl: {
    volatile uint8_t* p = guest_ram(bdrl);
    event("uart %02x\n", p ? *p : 0);
    status |= dtf; /* the line is infinitely fast */
    show_status();
    break;
  }
  default: /* LINIER, UARTCR and the rest keep what was stored */
    break;
  }
}

/* A status read with no byte in flight and no key waiting is the driver
 * asking for one. */
static void uart_load(uint64_t addr) {
  if (addr == uartsr && !(status & (dtf | rmb)) && !key_wait_told) {
    key_wait_told = true;
    event("keywait\n");
  }
}

void board_access(qemu_plugin_meminfo_t info, uint64_t vaddr) {
  bool store = qemu_plugin_mem_is_store(info);
  if (vaddr >= uart_base && vaddr < uart_end) {
    if (store)
      uart_store(vaddr);
    else
      uart_load(vaddr);
  } else if (store && vaddr == reset_key && load32(reset_key) == 0xA50F && !reset_told) {
    reset_told = true;
    event("reset\n");
  }
}

static void on_reset_vector(unsigned int vcpu, void* data) {
  (void)vcpu;
  (void)data;
  if (++reset_vector_runs == 2)
    event("restart\n");
}

void board_translate(struct qemu_plugin_tb* tb) {
  if (qemu_plugin_tb_vaddr(tb) == 0)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_reset_vector, QEMU_PLUGIN_CB_NO_REGS, NULL);
}
