#pragma once
// The kernel's console: polled output on the UART the loader names in node
// 0's kernel options record (its UART record, include/kickstage/
// boot_protocol.h): the S32G's LINFlexD, QEMU's PL011 or the Raspberry Pi
// 3's mini UART. A record of no known type (one no loader filled) means
// QEMU's PL011 at 0x09000000.

// Writes text; "\n" goes out as "\r\n".
void console_write(const char* text);
