/* Host builds of the firmware interface (unit tests against a fake system
 * table) use the AArch64 type definitions: both are LP64, and on the host the
 * fake firmware is called with the host's own C calling convention, which is
 * what the AArch64 definitions (empty EFIAPI) give. */
#include <aarch64/efibind.h>
