/*
 * Reads the exception level and ends the run, either through the Raspberry Pi 3's watchdog or
 * through a PSCI firmware call whose instruction depends on that level. Both forms of power_off
 * finish in an endless wait, so neither returns.
 */
#include "cpu.h"

#include <stdint.h>

#include "console.h"
#if SAMPLE_OFF_BY_WATCHDOG
#include "board/rpi3/pm_watchdog_regs.h"
#endif

#if !SAMPLE_OFF_BY_WATCHDOG
namespace {
constexpr uint64_t psci_system_off = 0x84000008;
}
#endif

unsigned current_el() {
  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  // The level sits in bits 3:2, so a register value of 0x8 gives 2.
  return unsigned((el >> 2) & 3);
}

#if SAMPLE_OFF_BY_WATCHDOG
// A machine without a power switch or PSCI firmware (the Raspberry Pi 3):
// the watchdog's reset ends the run (QEMU with -no-reboot exits on it).
void power_off() {
  auto reg = [](uintptr_t address) -> volatile uint32_t& { return *reinterpret_cast<volatile uint32_t*>(address); };
  // The timeout is loaded first, because the next store selects the full reset.
  reg(PM_WDOG) = PM_PASSWORD | PM_WDOG_RESET_TICKS;
  reg(PM_RSTC) = PM_PASSWORD | (reg(PM_RSTC) & ~(PM_PASSWORD_MASK | PM_RSTC_WRCFG_MASK)) | PM_RSTC_WRCFG_FULL_RESET;
  for (;;) asm volatile("wfe");
}
#else
void power_off() {
  register uint64_t x0 asm("x0") = psci_system_off;
  // From EL2 an hvc would be taken to EL2 itself, not to firmware at EL3, hence smc.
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
  for (;;) asm volatile("wfe");
}
#endif
