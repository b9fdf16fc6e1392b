#pragma once
// The sample kernel's report of everything the loader handed it, one fact
// per line ("key: value"), from "KERNEL REPORT BEGIN" to "KERNEL REPORT END".
// Lines about the processor start with "cpu." so that a comparison between
// a simulated and an emulated boot can leave them out.
//
// Addresses found in the records (module info block, command lines) are
// dereferenced as plain pointers: physical addresses on the board, host
// addresses of the mapped memory in the simulator.
#include <stdint.h>

// out receives zero-terminated fragments; lines end in "\n".
void write_report(const uint8_t* kip, const uint8_t* options,
                  void (*out)(const char* text));

// As above, with a "cpu.current_el" line before the end line.
void write_report(const uint8_t* kip, const uint8_t* options,
                  void (*out)(const char* text), unsigned current_el);
