#pragma once
// The console path: C formatted output on standard output ends in
// console_write, which hands each byte to the current console device.
#include <stdarg.h>
#include <stdio.h>

#include "types.h"

class Uart;

void set_console_device(Uart* device);
Uart* console_device();

// The write hook under standard output and standard error.
long console_write(int fd, const void* buffer, unsigned long length);

// Waits for a key; -1 at once when there is no console device.
int console_getchar();

// Fatal stop: message, line end, then loader_exit(1).
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assert_fail(const char* expression, const char* file, unsigned line,
                              const char* function);
// Reboot prompt, one key, "Rebooting.", board reset. The code is not used.
[[noreturn]] void loader_exit(int code);
