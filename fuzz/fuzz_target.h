#pragma once
// The entry libFuzzer calls with every input; each fuzz target defines it.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
