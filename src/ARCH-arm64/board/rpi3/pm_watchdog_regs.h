/*
 * The BCM283x power manager's watchdog, which resets the SoC: a timeout in
 * PM_WDOG, then "full reset" in PM_RSTC's reset configuration field; a
 * store counts only with the password in its top byte. Plain C, so that the
 * board code and the sample kernel read the one map.
 */
#ifndef PM_WATCHDOG_REGS_H
#define PM_WATCHDOG_REGS_H

#define PM_RSTC 0x3f10001cu
#define PM_WDOG 0x3f100024u
#define PM_PASSWORD 0x5a000000u
#define PM_PASSWORD_MASK 0xff000000u
#define PM_RSTC_WRCFG_MASK 0x30u
#define PM_RSTC_WRCFG_FULL_RESET 0x20u
#define PM_WDOG_RESET_TICKS 10u /* of 16 us: the reset follows at once */

#endif
