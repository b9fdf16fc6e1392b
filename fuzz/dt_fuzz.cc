// Device tree blobs through attach, the memory scan and the release-address
// lookup, each stop an outcome of its own. The blob lies in a buffer of
// exactly its header's total size, so the address checker sees every access
// behind it; a blob that claims more than the input holds is skipped (in the
// boot the memory behind it exists).
#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dt.h"
#include "dt_setup.h"
#include "harness.h"
#include "ram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(fdt_header))
    return 0;
  uint32_t total = fdt_totalsize(data);
  if (total < sizeof(fdt_header) || total > size)
    return 0;
  void* blob = malloc(total);
  memcpy(blob, data, total);

  fuzz::reset_loader_globals();
  Dt dt;
  fuzz::run([&] { dt.attach(blob); });
  if (dt.have_tree()) {
    fuzz::run([&] { scan_memory(dt); });
    fuzz::run([&] { cpu_release_address(dt); });
    fuzz::run([&] {
      Node_ref root = dt.node_at_path("/");
      root.is_available();
      for (Node_ref child = root.first_subnode(); child.is_valid(); child = child.next_subnode()) {
        Dt::Array_prop<2> reg;
        if (child.reg_view(root, &reg))
          for (unsigned i = 0; i < reg.elements(); ++i)
            child.reg_entry(root, reg, i, nullptr, nullptr);
      }
    });
  }
  free(blob);
  return 0;
}
