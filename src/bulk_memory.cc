#include "bulk_memory.h"

// No loop here may become a call of the C library's memmove or memset. The
// pragma is GCC's, which builds the loader and the host tests; the fuzzers'
// clang build may make calls of them, which does not change what they test.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

namespace {

// Sixteen bytes in one vector register, the widest both builds have (a q
// register on AArch64, an SSE register on x86-64).
typedef uint64_t Vector __attribute__((vector_size(16)));
typedef Vector Unaligned_vector __attribute__((aligned(1), may_alias));

inline Vector load(const uint8_t* p) { return *reinterpret_cast<const Unaligned_vector*>(p); }
inline void store(uint8_t* p, Vector v) { *reinterpret_cast<Unaligned_vector*>(p) = v; }

// A move block is read whole before any of it is written, so a block may
// overlap its own target. 256 bytes: 8 load pairs and 8 store pairs on
// AArch64 against 3 instructions of loop.
constexpr uint64_t Move_block = 256;
constexpr unsigned Move_vectors = Move_block / 16;

inline void move_block(uint8_t* d, const uint8_t* s) {
  Vector v[Move_vectors];
#pragma GCC unroll 16
  for (unsigned i = 0; i < Move_vectors; ++i)
    v[i] = load(s + 16 * i);
#pragma GCC unroll 16
  for (unsigned i = 0; i < Move_vectors; ++i)
    store(d + 16 * i, v[i]);
}

// Single bytes through a register, so that the loop stays a loop.
inline void move_byte(uint8_t* d, const uint8_t* s) {
  uint8_t b = *s;
  asm("" : "+r"(b));
  *d = b;
}

// 1 KiB from one base address: 32 store pairs on AArch64 (their offset
// reaches 1008). Two per pass: 64 store pairs against 4 instructions of
// loop and addressing, 30 bytes per instruction.
constexpr uint64_t Fill_kib = 1024;

inline void fill_kib(uint8_t* d, Vector v) {
#pragma GCC unroll 64
  for (unsigned i = 0; i < Fill_kib / 16; ++i)
    store(d + 16 * i, v);
}

}  // namespace

void bulk_move(void* dest, const void* src, uint64_t count) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (d == s)
    return;
  if (d < s || d - s >= int64_t(count)) {
    // Lowest first: a target below its source overwrites only bytes read.
    for (; count >= Move_block; count -= Move_block, d += Move_block, s += Move_block)
      move_block(d, s);
    for (; count >= 16; count -= 16, d += 16, s += 16)
      store(d, load(s));
    for (; count; --count)
      move_byte(d++, s++);
  } else {
    // Highest first, for a target above its source.
    d += count;
    s += count;
    for (; count >= Move_block; count -= Move_block) {
      d -= Move_block;
      s -= Move_block;
      move_block(d, s);
    }
    for (; count >= 16; count -= 16) {
      d -= 16;
      s -= 16;
      store(d, load(s));
    }
    for (; count; --count)
      move_byte(--d, --s);
  }
}

void bulk_fill(void* dest, uint8_t value, uint64_t count) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  if (count < 16) {
    for (; count; --count) {
      uint8_t b = value;
      asm("" : "+r"(b));
      *d++ = b;
    }
    return;
  }
  uint64_t word = uint64_t(0x0101010101010101ull) * value;
  Vector v = {word, word};
  uint8_t* end = d + count;
  // One unaligned store covers the head; the rest is stored 16-byte
  // aligned, the last 16 bytes again unaligned (stores may overlap).
  store(d, v);
  d = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(d) + 16) & ~uintptr_t(15));
  uint8_t* passes_end = d + uint64_t(end - d) / (2 * Fill_kib) * (2 * Fill_kib);
  for (; d != passes_end; d += 2 * Fill_kib) {
    // An opaque base for the upper half keeps every store at an offset of
    // one of two registers.
    uint8_t* upper = d + Fill_kib;
    asm("" : "+r"(upper));
    fill_kib(d, v);
    fill_kib(upper, v);
  }
  for (; end - d >= 16; d += 16)
    store(d, v);
  store(end - 16, v);
}
