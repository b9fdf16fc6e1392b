// The sample kernel: reports what the loader wrote into its kernel info page
// and kernel options record, runs the root pager and the root task, and
// switches the machine off.
#include <stdint.h>

#include "cpu.h"
#include "entry_abi.h"
#include "format.h"
#include "kip_page.h"
#include "layout.h"
#include "console.h"
#include "report.h"

namespace {

// The loader wrote these bytes behind the compiler's back.
template <typename T>
const uint8_t* written_by_loader(T* object) {
  auto* p = reinterpret_cast<const uint8_t*>(object);
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

void run(const char* what, uint64_t entry, const uint8_t* kip, const uint8_t* mbi) {
  Text_out o(console_write);
  if (entry == 0) {
    o.text("kernel: no ").text(what).end_line();
    return;
  }
  o.text("kernel: calling ").text(what).text(" at ").hex(entry).end_line();
  reinterpret_cast<Sample_entry>(static_cast<uintptr_t>(entry))(kip, mbi);
  o.text("kernel: ").text(what).text(" returned").end_line();
}

#ifdef SAMPLE_FAULT
// Stops the machine with an undefined instruction, for the tests that name
// a crash by its function and source line.
[[gnu::noinline]] void fault_on_purpose() {
  asm volatile("udf #0");  // the faulting instruction
}
#endif

}  // namespace

extern "C" [[noreturn]] void kernel_main() {
  const uint8_t* kip = written_by_loader(&sample_kip_pages.page[0]);
  const uint8_t* options = written_by_loader(&sample_options_records.record[0]);
  write_report(kip, options, console_write, current_el());
#ifdef SAMPLE_FAULT
  fault_on_purpose();
#endif

  using namespace sample_layout;
  auto* mbi = reinterpret_cast<const uint8_t*>(uintptr_t(read64(kip + kip_mbi_offset)));
  run("root pager", read64(kip + kip_root_pager_offset), kip, mbi);
  run("root task", read64(kip + kip_root_task_offset), kip, mbi);
  console_write("KERNEL DONE\n");
  power_off();
}
