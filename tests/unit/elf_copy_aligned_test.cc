// The word-wise copy of aligned segment data: blocks, single words and the
// last bytes all arrive, and nothing behind the count is written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "copy_aligned.h"

namespace {

TEST(CopyAligned, CopiesExactlyCountBytes) {
  // Around each boundary of the three stages: bytes, words, 64-byte blocks.
  const uint64_t counts[] = {0, 1, 7, 8, 9, 15, 56, 63, 64, 65, 71, 72, 120, 127, 128, 129, 200,
                             4096 + 13};
  for (uint64_t count : counts) {
    alignas(8) std::vector<uint64_t> src_words(count / 8 + 2), dest_words(count / 8 + 4);
    auto* src = reinterpret_cast<uint8_t*>(src_words.data());
    auto* dest = reinterpret_cast<uint8_t*>(dest_words.data());
    for (uint64_t i = 0; i < src_words.size() * 8; ++i)
      src[i] = uint8_t(i * 13 + 5);
    memset(dest, 0xee, dest_words.size() * 8);
    copy_aligned(dest, src, count);
    EXPECT_EQ(memcmp(dest, src, count), 0) << count;
    for (uint64_t i = count; i < dest_words.size() * 8; ++i)
      ASSERT_EQ(dest[i], 0xee) << "count " << count << " byte " << i;
  }
}

// Buffers that are 8-byte but not 16-byte aligned: the blocks move in
// 16-byte registers, which must not need more than the 8 bytes promised.
TEST(CopyAligned, CopiesBetweenBuffersOfOnlyEightByteAlignment) {
  const uint64_t counts[] = {8, 64, 72, 128, 192, 256 + 8 + 3, 4096 + 13};
  for (uint64_t src_at : {0, 8})
    for (uint64_t dest_at : {0, 8})
      for (uint64_t count : counts) {
        alignas(16) uint8_t src[4096 + 64], dest[4096 + 64];
        for (uint64_t i = 0; i < sizeof src; ++i)
          src[i] = uint8_t(i * 29 + 3);
        memset(dest, 0xee, sizeof dest);
        copy_aligned(dest + dest_at, src + src_at, count);
        std::string where = "src +" + std::to_string(src_at) + ", dest +" +
                            std::to_string(dest_at) + ", count " + std::to_string(count);
        EXPECT_EQ(memcmp(dest + dest_at, src + src_at, count), 0) << where;
        for (uint64_t i = 0; i < dest_at; ++i)
          ASSERT_EQ(dest[i], 0xee) << where << " byte " << i;
        for (uint64_t i = dest_at + count; i < sizeof dest; ++i)
          ASSERT_EQ(dest[i], 0xee) << where << " byte " << i;
      }
}

// The copy as its rule states it: each 64-byte block read whole, then
// written; then words, then bytes, each read just before it is written.
void copy_by_the_rule(uint8_t* dest, const uint8_t* src, uint64_t count) {
  uint64_t done = 0;
  for (; count - done >= 64; done += 64) {
    uint8_t block[64];
    memcpy(block, src + done, 64);
    memcpy(dest + done, block, 64);
  }
  for (; count - done >= 8; done += 8) {
    uint8_t word[8];
    memcpy(word, src + done, 8);
    memcpy(dest + done, word, 8);
  }
  for (; done < count; ++done)
    dest[done] = src[done];
}

// A destination one word behind its source inside the same buffer shows the
// order of reads and writes: a block written before it was read whole, or
// two blocks read before the first is written, give other bytes.
TEST(CopyAligned, ReadsEachBlockWholeBeforeWritingIt) {
  const uint64_t counts[] = {64, 72, 128, 136, 192, 200 + 5, 1024 + 64 + 8 + 7};
  for (uint64_t count : counts) {
    alignas(16) uint8_t mem[2048], want[2048];
    for (uint64_t i = 0; i < sizeof mem; ++i)
      mem[i] = want[i] = uint8_t(i * 13 + 5);
    copy_by_the_rule(want + 8, want, count);
    copy_aligned(mem + 8, mem, count);
    EXPECT_EQ(memcmp(mem, want, sizeof mem), 0) << count;
  }
}

}  // namespace
