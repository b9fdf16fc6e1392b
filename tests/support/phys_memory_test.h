#pragma once
// A test fixture with memory mapped at the physical addresses the test uses;
// the test skips where that memory cannot be had (address checker builds,
// valgrind).
#include <gtest/gtest.h>

#include <cstdint>

#include "phys_mem.h"

template <uint64_t Base, uint64_t Size>
class Phys_memory_test : public testing::Test {
protected:
  void SetUp() override {
    if (!mem.ok())
      GTEST_SKIP() << "cannot map test memory at 0x" << std::hex << Base;
  }
  host::Phys_mapping mem{Base, Size};
};
