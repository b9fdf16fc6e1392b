/*
 * Swaps stdout for a cookie stream, so that printf ends in console_write; the buffer is static
 * because the stream keeps using it.
 */
#include "host_stdio.h"

#include <cstdio>

#include "console.h"

namespace host {
namespace {

ssize_t write_to_console(void*, const char* buffer, size_t size) {
  return console_write(1, buffer, size);
}

char stdout_buffer[256];

}  // namespace

void route_stdout_to_console() {
  cookie_io_functions_t io{};
  io.write = write_to_console;
  FILE* f = fopencookie(nullptr, "w", io);
  setvbuf(f, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  stdout = f;
}

}  // namespace host
