#pragma once
// The few processor operations the sample kernel needs.

// Exception level from CurrentEL (0 to 3).
unsigned current_el();

// PSCI SYSTEM_OFF: hvc at EL1, smc at EL2 and above; prints a line and
// waits forever if the call comes back. Built for a machine without PSCI
// (SAMPLE_OFF_BY_WATCHDOG), the Raspberry Pi 3's watchdog reset instead.
[[noreturn]] void power_off();
