/*
 * Boots the image once on the simulated board and takes the entry addresses from the result and
 * node 0's kernel info page.
 */
#include "sim_entries.h"

#include <cstring>

#include "kickstage/boot_protocol.h"
#include "sim_run.h"

namespace kickstage {

Predicted_entries predict_entries(const std::string& image_path, uint64_t image_address, unsigned el,
                                  uint64_t ram_base, uint64_t ram_size) {
  Sim_options o;
  o.image_path = image_path;
  o.image_address = image_address;
  o.el = el;
  o.memory = {{ram_base, ram_size}};
  host::Board_result boot = host::run_board(board_config_for(o));
  Predicted_entries p;
  p.kernel_entered = boot.end == host::End::Kernel;
  // All addresses stay 0 here, so callers must look at kernel_entered first.
  if (!p.kernel_entered || boot.nodes.empty())
    return p;
  p.kernel_entry = boot.kernel_entry;
  uq_boot_kip kip;
  // Copied into a struct because the page is held as raw bytes.
  memcpy(&kip, boot.nodes[0].kip, sizeof kip);
  p.root_pager_entry = kip.root_pager_entry;
  p.root_task_entry = kip.root_task_entry;
  p.kip_address = boot.nodes[0].kip_address;
  return p;
}

}  // namespace kickstage
