/*
 * Holds the boot-wide platform state; until select_platform runs the current platform is null, and
 * reboot goes straight to halt.
 */
#include "hw.h"
#include "platform_if.h"

uint8_t kernel_uart_config[sizeof(uq_boot_uart)];
uint32_t kernel_option_flags;

static Platform_arm* _current_platform;

Platform_arm* current_platform() { return _current_platform; }

void select_platform(Platform_arm* platform) { _current_platform = platform; }

void reboot() {
  if (_current_platform)
    _current_platform->reboot();
  hw::halt();
}
