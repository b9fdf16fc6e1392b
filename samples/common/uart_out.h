#pragma once
// Polled output for the programs that get no UART record (the root pager
// and the root task): each link takes one of the writers, QEMU virt's PL011
// at 0x09000000 (pl011.cc) or the Raspberry Pi 3's mini UART (mini_uart.cc).

// Writes text; "\n" goes out as "\r\n".
void uart_write(const char* text);
