#pragma once
// Where a boot puts what a debugger wants to know, as the simulated board
// predicts it for an image placed at a given address: the kernel's entry,
// the root pager's and the root task's (the loader may have moved the
// root task) and node 0's kernel info page.
#include <cstdint>
#include <string>

namespace kickstage {

struct Predicted_entries {
  bool kernel_entered = false;  // else the boot stops before the kernel
  uint64_t kernel_entry = 0;
  uint64_t root_pager_entry = 0, root_task_entry = 0;  // 0: none
  uint64_t kip_address = 0;
};

// The boot on a simulated board with that RAM (the machine's, under QEMU);
// throws Tool_error when the image cannot be simulated.
Predicted_entries predict_entries(const std::string& image_path, uint64_t image_address, unsigned el,
                                  uint64_t ram_base, uint64_t ram_size);

}  // namespace kickstage
