#pragma once
// What every fuzz target shares: loader code runs with a hardware backend
// whose endless stop jumps back here, so a fatal stop is one more outcome of
// an input. Console output is swallowed, except that an assertion report is
// recognised (external input must never reach an assertion) and everything
// can be echoed to stderr with KICKSTAGE_FUZZ_ECHO=1 when an input is studied.
#include <cstddef>
#include <cstdint>

#include "fuzz_target.h"

namespace fuzz {

enum class Outcome { Returned, Stopped };

// Once per process: backend, console device, standard output to the console.
void init();

// Fresh loader globals: region lists, module address, platform settings,
// module info header and sorter.
void reset_loader_globals();

// Runs body(context) until it returns or the loader stops. A stop that came
// from an assertion, or a kernel call, is a fault: the process aborts.
Outcome run(void (*body)(void* context), void* context);

template <typename F> Outcome run(F&& f) {
  return run([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

// Whether the console output of the last run contains text (the first 64 KiB
// of it are kept).
bool console_has(const char* text);

// Aborts with a message naming the broken expectation.
[[noreturn]] void fault(const char* what);

}  // namespace fuzz
