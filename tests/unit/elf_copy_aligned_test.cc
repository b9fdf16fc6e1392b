// The word-wise copy of aligned segment data: blocks, single words and the
// last bytes all arrive, and nothing behind the count is written.
#include <gtest/gtest.h>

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

}  // namespace
