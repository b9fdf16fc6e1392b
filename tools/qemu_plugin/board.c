#include "board.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "linflex_regs.h"
#include "loader.h"

/* Where the board has them, from uart= and reset= (the tool passes the
 * board's own values); 0 until given. */
static uint64_t uart_base;
static uint64_t reset_reg;     /* the reset's last store goes here ... */
static uint32_t reset_value;   /* ... with this value */
static uint64_t console_reg;   /* QEMU's own UART's data register, from console= */
static uint64_t status_reg;    /* ... and its status register, from status= */
static uint64_t reset_at;      /* a reset register of QEMU's own, from reset_at= */
static bool tx_poll_next;      /* the next status read waits for a byte sent */
static bool key_in_flight;     /* typed, not yet taken from the data register */
static double key_typed_at;    /* when (monotonic seconds) */
static uint64_t kernel_entry;  /* from kernel=; 0: not watched */
static bool kernel_told;

static int event_fd = -1;
static uint8_t keys[256];
static size_t key_count, next_key;
static bool endless = true;

static uint32_t status;     /* UARTSR as the device holds it */
static bool key_wait_told, reset_told;
static unsigned reset_vector_runs;
static bool watch_restart = true; /* restart=0: the machine does not start over */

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

/* How many bytes QEMU has written to the serial console so far. The tool
 * gives QEMU a file as its standard output, so each board UART byte can be
 * put in its place among the serial console's bytes: both are written from
 * the one vCPU thread, in the order the guest stores them. */
static long long serial_bytes(void) {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 ? (long long)st.st_size : 0;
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

/* A register address: a number and nothing behind it, not 0. */
static bool parse_address(const char* text, uint64_t* address) {
  char* end;
  *address = strtoull(text, &end, 0);
  return !*end && *address;
}

bool board_argument(const char* a, bool* bad) {
  if (!strncmp(a, "events=", 7)) {
    char* end;
    event_fd = (int)strtol(a + 7, &end, 10);
    *bad = *end || event_fd < 0;
  } else if (!strncmp(a, "keys=", 5)) {
    *bad = !parse_keys(a + 5);
  } else if (!strncmp(a, "restart=", 8)) {
    watch_restart = a[8] == '1';
    *bad = (a[8] != '0' && a[8] != '1') || a[9];
  } else if (!strncmp(a, "endless=", 8)) {
    endless = a[8] == '1';
  } else if (!strncmp(a, "uart=", 5)) {
    *bad = !parse_address(a + 5, &uart_base);
  } else if (!strncmp(a, "console=", 8)) {
    *bad = !parse_address(a + 8, &console_reg);
  } else if (!strncmp(a, "status=", 7)) {
    *bad = !parse_address(a + 7, &status_reg);
  } else if (!strncmp(a, "reset_at=", 9)) {
    *bad = !parse_address(a + 9, &reset_at);
  } else if (!strncmp(a, "kernel=", 7)) {
    *bad = !parse_address(a + 7, &kernel_entry);
  } else if (!strncmp(a, "reset=", 6)) {
    char* end;
    reset_reg = strtoull(a + 6, &end, 0);
    *bad = *end != ':' || !reset_reg;
    if (!*bad) {
      reset_value = (uint32_t)strtoul(end + 1, &end, 0);
      *bad = *end != 0;
    }
  } else {
    return false;
  }
  return true;
}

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
  if (status & LINFLEX_UARTSR_RMB)
    return;
  uint8_t key;
  if (next_key < key_count)
    key = keys[next_key];
  else if (endless)
    key = '\r';
  else
    return;
  volatile uint8_t* p = guest_ram(uart_base + LINFLEX_BDRM);
  if (p)
    *p = key;
  status |= LINFLEX_UARTSR_RMB | LINFLEX_UARTSR_DRF;
}

static void show_status(void) { store32(uart_base + LINFLEX_UARTSR, status); }

bool board_plays_uart(void) { return uart_base != 0; }

static void uart_store(uint64_t addr, bool loader) {
  switch (addr - uart_base) {
  case LINFLEX_LINCR1: /* init mode while INIT is set, else idle */
    store32(uart_base + LINFLEX_LINSR, (load32(uart_base + LINFLEX_LINCR1) & LINFLEX_LINCR1_INIT)
                                           ? LINFLEX_LINSR_STATE_INIT
                                           : LINFLEX_LINSR_STATE_IDLE);
    break;
  case LINFLEX_UARTSR: { /* write one to clear */
    uint32_t v = load32(uart_base + LINFLEX_UARTSR);
    if (v & LINFLEX_UARTSR_RMB && status & LINFLEX_UARTSR_RMB && next_key < key_count)
      ++next_key;
    status &= ~v;
    offer_key();
    show_status();
    break;
  }
  case LINFLEX_BDRL: {
    volatile uint8_t* p = guest_ram(uart_base + LINFLEX_BDRL);
    event(loader ? "uart %02x %lld\n" : "text %02x %lld\n", p ? *p : 0, serial_bytes());
    status |= LINFLEX_UARTSR_DTF; /* the line is infinitely fast */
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
  if (addr == uart_base + LINFLEX_UARTSR && !(status & (LINFLEX_UARTSR_DTF | LINFLEX_UARTSR_RMB)) &&
      !key_wait_told) {
    key_wait_told = true;
    event("keywait\n");
  }
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A firmware whose console still polls the UART (edk2's, from its timer)
 * may take a typed key before the loader does: one not taken after this
 * long is typed again. */
#define RETYPE_SECONDS 1.0

/* The loader asks QEMU's own UART for a key: the next one is typed, once
 * the one typed before was taken. */
static void console_key_poll(void) {
  if (key_in_flight && now_seconds() - key_typed_at < RETYPE_SECONDS)
    return;
  if (next_key < key_count || endless) {
    event("type %02x\n", next_key < key_count ? keys[next_key] : '\r');
    key_in_flight = true;
    key_typed_at = now_seconds();
  } else if (!key_wait_told) {
    key_wait_told = true;
    event("keywait\n");
  }
}

static bool console_access(uint64_t vaddr, bool store) {
  if (vaddr == console_reg && store) {
    event("serial %lld\n", serial_bytes());
    tx_poll_next = true;
  } else if (vaddr == console_reg) {
    if (key_in_flight && next_key < key_count)
      ++next_key;
    key_in_flight = false;
  } else if (status_reg && vaddr == status_reg && !store) {
    if (tx_poll_next)
      tx_poll_next = false;
    else
      console_key_poll();
  } else {
    return false;
  }
  return true;
}

void board_access(qemu_plugin_meminfo_t info, uint64_t vaddr, bool loader) {
  bool store = qemu_plugin_mem_is_store(info);
  if (loader && console_reg && console_access(vaddr, store))
    return;
  if (loader && store && reset_at && vaddr == reset_at && !reset_told) {
    reset_told = true;
    event("reset\n");
    return;
  }
  if (!uart_base)
    return;
  if (vaddr >= uart_base && vaddr < uart_base + LINFLEX_REGS_SIZE) {
    if (store)
      uart_store(vaddr, loader);
    else if (loader)
      uart_load(vaddr);
  } else if (loader && store && vaddr == reset_reg && load32(reset_reg) == reset_value && !reset_told) {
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

static void on_kernel_entry(unsigned int vcpu, void* data) {
  (void)vcpu;
  (void)data;
  if (!kernel_told && loader_found()) {
    kernel_told = true;
    event("kernel\n");
  }
}

static void on_firmware_call(unsigned int vcpu, void* data) {
  (void)vcpu;
  (void)data;
  event("call\n");
}

/* hvc #0 and smc #0, as the loader calls the firmware. */
void board_loader_insn(struct qemu_plugin_insn* insn) {
  const uint8_t* b = qemu_plugin_insn_data(insn);
  if (qemu_plugin_insn_size(insn) != 4)
    return;
  uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  if (word == 0xd4000002 || word == 0xd4000003)
    qemu_plugin_register_vcpu_insn_exec_cb(insn, on_firmware_call, QEMU_PLUGIN_CB_NO_REGS, NULL);
}

void board_translate(struct qemu_plugin_tb* tb) {
  uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
  if (watch_restart && vaddr == 0)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_reset_vector, QEMU_PLUGIN_CB_NO_REGS, NULL);
  if (kernel_entry && vaddr == kernel_entry && !kernel_told)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_kernel_entry, QEMU_PLUGIN_CB_NO_REGS, NULL);
}
