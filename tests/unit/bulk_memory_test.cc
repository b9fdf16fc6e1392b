// The loader's bulk move and fill: every count around the block sizes, any
// alignment, overlap in both directions at every distance that matters, and
// nothing written outside the target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bulk_memory.h"

namespace {

// Around each stage: bytes, 16-byte vectors, 256-byte move blocks, 2 KiB
// fill passes.
const uint64_t counts[] = {0,   1,   15,  16,  17,  31,   255,  256,  257,  272,        511,
                           512, 700, 2047, 2048, 2049, 2063, 4096, 4111, 6144 + 256 + 37};

std::string where(uint64_t count, int64_t at, int64_t distance) {
  return "count " + std::to_string(count) + ", at +" + std::to_string(at) + ", distance " +
         std::to_string(distance);
}

// Source and target in one buffer, the target `distance` bytes from the
// source (negative: below it): the result equals memmove's.
TEST(BulkMove, OverlapsInBothDirectionsLikeMemmove) {
  const int64_t distances[] = {-4096 - 7, -300, -256, -255, -17, -16, -15, -1, 1,
                               15,        16,   17,   255,  256, 257, 300, 4096 + 7};
  for (uint64_t count : counts)
    for (int64_t distance : distances)
      for (int64_t at : {0, 3}) {
        std::vector<uint8_t> mem(3 * 8192), want;
        for (size_t i = 0; i < mem.size(); ++i)
          mem[i] = uint8_t(i * 13 + 5 + i / 251);
        want = mem;
        uint8_t* src = mem.data() + 8192 + at;
        memmove(want.data() + (src - mem.data()) + distance, want.data() + (src - mem.data()), count);
        bulk_move(src + distance, src, count);
        ASSERT_EQ(mem, want) << where(count, at, distance);
      }
}

TEST(BulkMove, SameAddressChangesNothing) {
  std::vector<uint8_t> mem(1024);
  for (size_t i = 0; i < mem.size(); ++i)
    mem[i] = uint8_t(i);
  std::vector<uint8_t> want = mem;
  bulk_move(mem.data() + 5, mem.data() + 5, 900);
  EXPECT_EQ(mem, want);
}

TEST(BulkFill, WritesExactlyCountBytesAtAnyAlignment) {
  for (uint64_t count : counts)
    for (uint64_t at : {0, 1, 8, 15}) {
      std::vector<uint8_t> mem(8192, 0xee);
      bulk_fill(mem.data() + at, 0x5a, count);
      for (size_t i = 0; i < mem.size(); ++i) {
        bool inside = i >= at && i < at + count;
        ASSERT_EQ(mem[i], inside ? 0x5a : 0xee) << where(count, int64_t(at), 0) << " byte " << i;
      }
    }
}

TEST(BulkFill, ZeroAndAllOnes) {
  for (uint8_t value : {0x00, 0xff}) {
    std::vector<uint8_t> mem(5000, 0x11);
    bulk_fill(mem.data() + 7, value, 4990);
    EXPECT_EQ(mem[6], 0x11);
    EXPECT_EQ(mem[4997], 0x11);
    for (size_t i = 7; i < 4997; ++i)
      ASSERT_EQ(mem[i], value) << i;
  }
}

}  // namespace
