/*
 * Finds the current exception level and lets it pick the instruction that carries the power-off
 * request.
 */
#include "cpu.h"

#include <stdint.h>

#include "console.h"

namespace {
constexpr uint64_t psci_system_off = 0x84000008;
}

unsigned current_el() {
  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  // The level is in bits 3:2: a raw 0x8 gives 2.
  return unsigned((el >> 2) & 3);
}

void power_off() {
  register uint64_t x0 asm("x0") = psci_system_off;
  if (current_el() >= 2)
    asm volatile("smc #0"
                 : "+r"(x0)
                 :
                 : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                   "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  else
    asm volatile("hvc #0"
                 : "+r"(x0)
                 :
                 : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                   "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  console_write("KERNEL POWER OFF FAILED\n");
  // wfe can wake on an event, so the loop keeps this noreturn function from returning.
  for (;;) asm volatile("wfe");
}
