#include "board/board_list.h"

#define KICKSTAGE_BOARD_OBJECT(ns, platform) static platform ns##_platform;
KICKSTAGE_BOARDS(KICKSTAGE_BOARD_OBJECT)
#undef KICKSTAGE_BOARD_OBJECT

// Each board accepts only the images that name it (the default board also
// those that name none), so the order does not matter.
#define KICKSTAGE_BOARD_ENTRY(ns, platform) &ns##_platform,
static Platform_arm* const registry_table[] = {KICKSTAGE_BOARDS(KICKSTAGE_BOARD_ENTRY)};
#undef KICKSTAGE_BOARD_ENTRY

Platform_arm* const* platform_registry = registry_table;
unsigned platform_registry_size = sizeof registry_table / sizeof registry_table[0];
const Board& default_board = KICKSTAGE_DEFAULT_BOARD::board;
