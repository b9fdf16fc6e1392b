#include "copy_aligned.h"

void copy_aligned(void* dest, const void* src, uint64_t count) {
  uint64_t* d = static_cast<uint64_t*>(dest);
  const uint64_t* s = static_cast<const uint64_t*>(src);

  for (uint64_t blocks = count / 64; blocks; --blocks) {
    uint64_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
    uint64_t w4 = s[4], w5 = s[5], w6 = s[6], w7 = s[7];
    // Keeps the words in general registers: the copy must be plain 64-bit
    // accesses, not whatever wider form the compiler would pick.
    asm("" : "+r"(w0), "+r"(w1), "+r"(w2), "+r"(w3), "+r"(w4), "+r"(w5), "+r"(w6), "+r"(w7));
    d[0] = w0; d[1] = w1; d[2] = w2; d[3] = w3;
    d[4] = w4; d[5] = w5; d[6] = w6; d[7] = w7;
    s += 8;
    d += 8;
  }

  for (uint64_t words = (count / 8) % 8; words; --words) {
    uint64_t w = *s++;
    asm("" : "+r"(w));
    *d++ = w;
  }

  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  for (uint64_t bytes = count % 8; bytes; --bytes) {
    uint8_t b = *sb++;
    asm("" : "+r"(b));
    *db++ = b;
  }
}
