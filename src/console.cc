#include "console.h"

#include <errno.h>

#include "hw.h"
#include "platform_if.h"
#include "uart.h"

static Uart* _console_device;

void set_console_device(Uart* device) { _console_device = device; }

Uart* console_device() { return _console_device; }

long console_write(int fd, const void* buffer, unsigned long length) {
  Uart* device = _console_device;
  // With no device, output is dropped but reported as written, whatever the descriptor.
  if (!device)
    return long(length);
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  const char* bytes = static_cast<const char*>(buffer);
  for (unsigned long i = 0; i < length; ++i) {
    // A line feed goes out as "\r\n", yet the result counts just the caller's bytes.
    if (bytes[i] == '\n')
      device->write("\r", 1, true);
    device->write(&bytes[i], 1, true);
  }
  return long(length);
}

int console_getchar() {
  Uart* device = _console_device;
  if (!device)
    return -1;
  // A board UART (a device with registers) may also be the firmware's
  // console, which its timer reads: interrupts stay masked while the loader
  // polls it. The firmware's own console needs that timer to see keys.
  const bool board_uart = device->regs != nullptr;
  const uint64_t interrupts = board_uart ? hw::mask_interrupts() : 0;
  int c;
  while ((c = device->get_char(false)) == -1) {
  }
  if (board_uart)
    hw::restore_interrupts(interrupts);
  return c;
}

void panic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  loader_exit(1);
}

void assert_fail(const char* expression, const char* file, unsigned line, const char* function) {
  if (!function)
    function = "?function?";
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, int(line), function, expression);
  panic("Assertion");
}

void loader_exit(int) {
  // Without a device console_getchar returns at once, so the reboot follows without a key.
  puts("\n\e[1mKey press reboots...\e[m");
  console_getchar();
  puts("Rebooting.\n");
  reboot();
}
