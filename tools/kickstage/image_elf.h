#pragma once
// What the loader will see of a program module: the ELF checks and the
// program header walk are the loader's own.
#include <cstdint>
#include <string>
#include <vector>

namespace kickstage {

// A load segment with a nonzero memory size: [first, last] physical.
struct Load_segment {
  uint64_t first, last;
};

struct Program_info {
  // Why the loader cannot load and start it (no 64-bit AArch64 ELF
  // executable, or its entry outside its load segments); empty if it can.
  std::string problem;
  uint64_t entry = 0;
  uint64_t low = ~0ull;   // lowest physical address of a load segment
  uint64_t high = 0;      // highest last byte of a load segment
  bool has_dynamic = false;  // a dynamic section: the loader may shift it ("reloc")
  std::vector<Load_segment> loads;
};

Program_info inspect_program(const uint8_t* data, uint64_t size);

}  // namespace kickstage
