#pragma once
// PSCI functions (SMC32 calling convention) a board may reset or switch
// off by, through hw::firmware_call.
#include "types.h"

namespace psci {
inline constexpr uint32_t System_off = 0x84000008;
inline constexpr uint32_t System_reset = 0x84000009;
}  // namespace psci
