// Where the loader lies: from its first byte (the start of the image) to the
// end of its initialised and zero-initialised data, where the relocation
// records begin. Both come from the linker script and are relocated with the
// image, so they are the real addresses at run time.
#include "phys.h"
#include "ram.h"

extern "C" char kickstage_image_start[], kickstage_own_end[];

Loader_image_bounds loader_image_bounds() {
  return {loader_to_phys(kickstage_image_start), loader_to_phys(kickstage_own_end)};
}
