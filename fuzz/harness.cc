#include "harness.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "boot_image.h"
#include "boot_modules.h"
#include "cmdline.h"
#include "console.h"
#include "host_stdio.h"
#include "hw_host.h"
#include "platform_if.h"
#include "ram.h"
#include "uart.h"

namespace fuzz {
namespace {

jmp_buf stop_point;
bool inside_run;
bool echo;

// Matches the assertion report as the bytes pass by, one at a time; the
// first letter of the pattern does not occur in it again.
constexpr char Assertion_mark[] = "Assertion `";
unsigned assertion_matched;
bool assertion_seen;

char console_text[64 * 1024];
size_t console_len;

void watch(char c) {
  if (c == Assertion_mark[assertion_matched])
    ++assertion_matched;
  else
    assertion_matched = c == Assertion_mark[0] ? 1 : 0;
  if (assertion_matched == sizeof Assertion_mark - 1) {
    assertion_seen = true;
    assertion_matched = 0;
  }
}

class Sink_console final : public Uart {
public:
  int get_char(bool) override { return '\r'; }  // the reboot prompt gets its key at once
  bool char_avail() override { return true; }
  int write(const char* text, unsigned long length, bool) override {
    for (unsigned long i = 0; i < length; ++i) {
      watch(text[i]);
      if (console_len < sizeof console_text)
        console_text[console_len++] = text[i];
    }
    if (echo)
      fwrite(text, 1, length, stderr);
    return int(length);
  }
};

// None of the parsers reaches a device; MMIO goes to plain memory as on the
// plain host backend, the kernel call is a fault, the stop jumps back.
class Fuzz_backend final : public host::Hw_backend {
public:
  uint64_t mmio_read(uint64_t addr, unsigned width) override { return host::plain_mmio_read(addr, width); }
  void mmio_write(uint64_t addr, unsigned width, uint64_t value) override {
    host::plain_mmio_write(addr, width, value);
  }
  uint64_t read_id_reg(hw::Id_reg) override { return 0; }
  uint64_t current_el() override { return 1u << 2; }
  void call_kernel(uint64_t) override { fault("the kernel was called"); }
  [[noreturn]] void halt() override {
    if (!inside_run)
      fault("stop outside a fuzz run");
    fflush(stdout);
    longjmp(stop_point, 1);
  }
};

Fuzz_backend backend;
Sink_console sink;

}  // namespace

void init() {
  static bool done;
  if (done)
    return;
  done = true;
  const char* e = getenv("KICKSTAGE_FUZZ_ECHO");
  echo = e && *e == '1';
  host::set_hw_backend(&backend);
  host::route_stdout_to_console();
  set_console_device(&sink);
}

void reset_loader_globals() {
  init_region_lists(~0ull);
  mod_addr = 0;  // the board's default
  kernel_option_flags = 0;
  memset(kernel_uart_config, 0, sizeof kernel_uart_config);
  select_platform(nullptr);
  mod_header = nullptr;
  mod_info_end = 0;
  new (&module_sorter) Module_sorter();
}

Outcome run(void (*body)(void*), void* context) {
  init();
  fflush(stdout);
  assertion_matched = 0;
  assertion_seen = false;
  console_len = 0;
  Outcome outcome = Outcome::Returned;
  inside_run = true;
  if (setjmp(stop_point) == 0)
    body(context);
  else
    outcome = Outcome::Stopped;
  inside_run = false;
  fflush(stdout);
  if (assertion_seen)
    fault("an assertion was reached from input; input needs a panic with a message");
  return outcome;
}

bool console_has(const char* text) {
  return memmem(console_text, console_len, text, strlen(text)) != nullptr;
}

void fault(const char* what) {
  fflush(stdout);
  fprintf(stderr, "kickstage fuzz fault: %s\n", what);
  abort();
}

}  // namespace fuzz
