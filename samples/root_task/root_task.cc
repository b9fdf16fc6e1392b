// The sample root task: says where it runs and lists the modules of the
// module info block. It is linked position-independently and may be shifted
// by the loader as a whole, without relocation: all addresses it uses are
// computed PC-relative at run time, and no data hold absolute pointers.
#include <stdint.h>

#include "entry_abi.h"
#include "format.h"
#include "layout.h"
#include "mbi_record.h"
#include "uart_out.h"

namespace {

const uint8_t* at(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

void list_modules(Text_out& o, const uint8_t* mbi) {
  using namespace sample_layout;
  if (mbi == nullptr) {
    o.text("root task: no module info block").end_line();
    return;
  }
  uint64_t mods = read64(mbi + mbi_mods_ptr_offset);
  uint32_t count = read32(mbi + mbi_mods_count_offset);
  o.text("root task: ").dec(count).text(" modules").end_line();
  if (mods == 0) return;
  if (count > mbi_max_records) count = mbi_max_records;
  for (uint32_t i = 0; i < count; ++i) {
    o.text("root task: module[").dec(i).text("]: ");
    write_mbi_record_fields(o, at(mods) + i * mbi_record_size);
    o.end_line();
  }
}

}  // namespace

extern "C" void root_task_main(const uint8_t* /*kip*/, const uint8_t* mbi) {
  Text_out o(uart_write);
  o.text("root task: running at ")
      .hex(reinterpret_cast<uintptr_t>(&root_task_main))
      .end_line();
  list_modules(o, mbi);
}

static_assert(sizeof(&root_task_main) == sizeof(Sample_entry));
