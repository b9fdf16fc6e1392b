#include "platform_s32g.h"

static Platform_s32g s32g_platform;

static Platform_arm* const registry_table[] = {&s32g_platform};

Platform_arm* const* platform_registry = registry_table;
unsigned platform_registry_size = sizeof registry_table / sizeof registry_table[0];
