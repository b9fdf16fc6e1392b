#include "copy_aligned.h"

namespace {

// Sixteen bytes in one vector register, the widest both builds have (a q
// register on AArch64, an SSE register on x86-64). Accessed at 8-byte
// alignment: the buffers need not be 16-byte aligned.
typedef uint64_t Vector __attribute__((vector_size(16)));
typedef Vector Unaligned_vector __attribute__((aligned(8), may_alias));

// One access per call: the compiler keeps the reduced alignment of a single
// dereference, not always of an indexed one.
inline Vector load(const uint8_t* p) { return *reinterpret_cast<const Unaligned_vector*>(p); }
inline void store(uint8_t* p, Vector v) { *reinterpret_cast<Unaligned_vector*>(p) = v; }

// The whole block is read before any of it is written.
inline void copy_block(uint8_t* d, const uint8_t* s) {
  Vector v0 = load(s), v1 = load(s + 16), v2 = load(s + 32), v3 = load(s + 48);
  store(d, v0);
  store(d + 16, v1);
  store(d + 32, v2);
  store(d + 48, v3);
}

}  // namespace

void copy_aligned(void* dest, const void* src, uint64_t count) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = static_cast<const uint8_t*>(src);

  // Two blocks per pass halve the loop's own instructions per byte.
  uint64_t blocks = count / 64;
  for (; blocks >= 2; blocks -= 2) {
    copy_block(d, s);
    copy_block(d + 64, s + 64);
    s += 128;
    d += 128;
  }
  if (blocks) {
    copy_block(d, s);
    s += 64;
    d += 64;
  }

  uint64_t* dw = reinterpret_cast<uint64_t*>(d);
  const uint64_t* sw = reinterpret_cast<const uint64_t*>(s);
  for (uint64_t words = (count / 8) % 8; words; --words) {
    uint64_t w = *sw++;
    asm("" : "+r"(w));
    *dw++ = w;
  }

  uint8_t* db = reinterpret_cast<uint8_t*>(dw);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(sw);
  for (uint64_t bytes = count % 8; bytes; --bytes) {
    uint8_t b = *sb++;
    asm("" : "+r"(b));
    *db++ = b;
  }
}
