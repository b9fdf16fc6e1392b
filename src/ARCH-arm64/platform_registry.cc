#include "board/s32g/platform_s32g.h"
#include "board/virt/platform_virt.h"

static Platform_virt virt_platform;
static Platform_s32g s32g_platform;

// The finder takes the first board that accepts the image's platform name;
// the S32G accepts every image, so it comes last.
static Platform_arm* const registry_table[] = {&virt_platform, &s32g_platform};

Platform_arm* const* platform_registry = registry_table;
unsigned platform_registry_size = sizeof registry_table / sizeof registry_table[0];
const Board& default_board = s32g::board;
