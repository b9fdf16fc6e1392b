// Static construction without a C runtime: the linker script brackets the
// three tables; efi_main walks them before anything else uses an object.
#include "target_runtime.h"

using Ctor = void (*)();

extern "C" Ctor __preinit_array_start[], __preinit_array_end[];
extern "C" Ctor __init_array_start[], __init_array_end[];
extern "C" Ctor __ctors_start[], __ctors_end[];

namespace {
void run_table(Ctor* first, Ctor* end) {
  for (Ctor* entry = first; entry != end; ++entry)
    if (*entry)
      (*entry)();
}
}  // namespace

void run_static_constructors() {
  run_table(__preinit_array_start, __preinit_array_end);
  run_table(__init_array_start, __init_array_end);
  run_table(__ctors_start, __ctors_end);
}
