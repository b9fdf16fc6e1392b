// The loader command line into fresh region lists: every option reader as
// the startup sequence calls them, then the lists are checked for order.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cmdline.h"
#include "harness.h"
#include "platform_if.h"
#include "ram.h"

namespace {

// Ascending, non-overlapping entries with sane ends, and a total that is the
// sum of the sizes and stays inside the limit.
void check_list(const Region_list& list, uint64_t size_limit) {
  uint64_t total = 0;
  for (const Region* r = list.begin(); r != list.end(); ++r) {
    if (r->begin() > r->end())
      fuzz::fault("list entry ends before it begins");
    if (r != list.begin() && r[-1].end() >= r->begin())
      fuzz::fault("list entries out of order or overlapping");
    total += r->size();
  }
  if (total != list.total_size())
    fuzz::fault("list total differs from the sum of its entries");
  if (size_limit != ~0ull && total > size_limit)
    fuzz::fault("list total above its size limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The command line is a zero-terminated text; a copy of exactly that many
  // bytes lets the address checker see any read past its end.
  std::vector<char> text(data, data + size);
  text.push_back(0);
  const char* cmdline = text.data();

  fuzz::reset_loader_globals();
  uint64_t limit = ~0ull;
  fuzz::run([&] {
    option_noserial(cmdline);
    option_wait(cmdline);
    limit = read_maxmem(cmdline);
    init_region_lists(limit);
    add_mem_options(cmdline);
    uint64_t addr = align_mod_addr(read_modaddr(cmdline));
    if (addr % 4096 != 0 || addr < current_board().ram_base)
      fuzz::fault("module address below RAM or not on a page");
    uq_uint8_t fill = 0;
    read_presetmem(cmdline, &fill);
  });
  check_list(ram, limit);
  return 0;
}
