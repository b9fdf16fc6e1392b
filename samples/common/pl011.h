#pragma once
// Polled output on the PL011 UART of the QEMU virt board.

// Writes text; "\n" goes out as "\r\n".
void pl011_write(const char* text);
