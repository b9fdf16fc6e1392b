#pragma once
// Polled output on the console UART the loader names in the kernel options
// record's UART record (include/kickstage/boot_protocol.h): the S32G's
// LINFlexD or QEMU's PL011. A record of no known type (one no loader
// filled) means QEMU's PL011 at 0x09000000.
#include <stdint.h>

// Takes the console from the 28-byte UART record; until then, and for a
// record of an unknown type, QEMU's PL011.
void console_use(const uint8_t* uart_record);
// The record console_use was given (null before), to hand on.
const uint8_t* console_record();

// Writes text; "\n" goes out as "\r\n".
void console_write(const char* text);
