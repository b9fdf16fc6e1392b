#pragma once
// A test fixture with simulated memory at the physical addresses the test
// uses (host memory wherever the host maps it, reached through src/phys.h).
#include <gtest/gtest.h>

#include <cstdint>

#include "phys.h"
#include "phys_mem.h"

template <uint64_t Base, uint64_t Size>
class Phys_memory_test : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(mem.ok()) << "no host memory for 0x" << std::hex << Base; }
  host::Phys_mapping mem{Base, Size};
};
