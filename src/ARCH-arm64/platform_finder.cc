/*
 * Registry order decides, and the chosen platform is current before its init runs.
 */
#include "platform_if.h"

void find_platform() {
  for (unsigned i = 0; i < platform_registry_size; ++i) {
    Platform_arm* p = platform_registry[i];
    if (p && p->probe()) {
      select_platform(p);
      p->init();
      return;
    }
  }
}
