// The few run-time hooks the compiler and the prebuilt libraries expect from
// a freestanding C++ program. No heap: nothing is ever deleted.
#include <stddef.h>
#include <stdint.h>

#include "console.h"
#include "target_runtime.h"

// Static destructors are registered but never run: the loader ends in the
// kernel or in a board reset.
extern "C" {
void* __dso_handle = nullptr;

int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

void __cxa_pure_virtual() { panic("Pure virtual function called"); }

// The AArch64 libfdt is built with the stack protector. A fixed guard value:
// there is no entropy source this early, and builds stay reproducible.
uintptr_t __stack_chk_guard = 0x4b69636b53746731ull;

[[noreturn]] void __stack_chk_fail() { panic("Stack smashing detected"); }
}

// Referenced by the deleting destructors of classes with virtual destructors.
void operator delete(void*) noexcept { panic("operator delete called"); }
void operator delete(void*, size_t) noexcept { panic("operator delete called"); }
