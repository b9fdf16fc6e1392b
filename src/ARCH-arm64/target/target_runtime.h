#pragma once
// Start-up steps that only the AArch64 EFI build needs, run by efi_main
// before anything else.

// Points tpidr_el0 at a fresh thread-local block (picolibc keeps errno there).
void setup_tls();

// Runs the three constructor tables (.preinit_array, .init_array, .ctors),
// each from its first entry to its last, skipping null entries.
void run_static_constructors();

// The hooks the compiler's code and the prebuilt libraries call (runtime.cc).
extern "C" {
int __cxa_atexit(void (*destructor)(void*), void* object, void* dso_handle);
void __cxa_pure_virtual();
[[noreturn]] void __stack_chk_fail();
}
