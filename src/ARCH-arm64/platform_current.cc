#include "hw.h"
#include "platform_if.h"

uint8_t kernel_uart_config[sizeof(uq_boot_uart)];
uint32_t kernel_option_flags;

static Platform_arm* _current_platform;

Platform_arm* current_platform() { return _current_platform; }

void select_platform(Platform_arm* platform) { _current_platform = platform; }

void* phys_to_virt(uint64_t phys) {
  return _current_platform ? _current_platform->to_virt(phys) : reinterpret_cast<void*>(phys);
}

uint64_t loader_to_phys(uint64_t addr) {
  return _current_platform ? _current_platform->to_phys(addr) : addr;
}

void reboot() {
  if (_current_platform)
    _current_platform->reboot();
  hw::halt();
}
