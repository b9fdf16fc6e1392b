// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps,
// the message padded with one bit, zeros and its length in bits.
#include "md5.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the block words are loaded in the machine's byte order");

namespace {

constexpr unsigned Block = 64;

inline uint32_t rotl(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }

// One little-endian word; the data need not be aligned. The builtin, as the
// freestanding target build would otherwise call memcpy for every word.
inline uint32_t word(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The four auxiliary functions, F and G in the forms with one operation less.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The constants of the 64 steps in step order: the integer part of
// 2^32 * abs(sin(n)) for n = 1 to 64.
const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

#define MD5_STEP(fn, a, b, c, d, k, s, t) a = b + rotl(a + fn(b, c, d) + x[k] + t, s)

void transform(uint32_t (&state)[4], const uint8_t* block) {
  uint32_t x[16];
  for (unsigned k = 0; k < 16; ++k)
    x[k] = word(block + 4 * k);
  // Loaded from the table, two to an instruction, rather than built from
  // immediates two instructions each: the optimiser must not see through.
  const uint32_t* t = sines;
  asm("" : "+r"(t));
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(f, a, b, c, d, 0, 7, t[0]);
  MD5_STEP(f, d, a, b, c, 1, 12, t[1]);
  MD5_STEP(f, c, d, a, b, 2, 17, t[2]);
  MD5_STEP(f, b, c, d, a, 3, 22, t[3]);
  MD5_STEP(f, a, b, c, d, 4, 7, t[4]);
  MD5_STEP(f, d, a, b, c, 5, 12, t[5]);
  MD5_STEP(f, c, d, a, b, 6, 17, t[6]);
  MD5_STEP(f, b, c, d, a, 7, 22, t[7]);
  MD5_STEP(f, a, b, c, d, 8, 7, t[8]);
  MD5_STEP(f, d, a, b, c, 9, 12, t[9]);
  MD5_STEP(f, c, d, a, b, 10, 17, t[10]);
  MD5_STEP(f, b, c, d, a, 11, 22, t[11]);
  MD5_STEP(f, a, b, c, d, 12, 7, t[12]);
  MD5_STEP(f, d, a, b, c, 13, 12, t[13]);
  MD5_STEP(f, c, d, a, b, 14, 17, t[14]);
  MD5_STEP(f, b, c, d, a, 15, 22, t[15]);

  MD5_STEP(g, a, b, c, d, 1, 5, t[16]);
  MD5_STEP(g, d, a, b, c, 6, 9, t[17]);
  MD5_STEP(g, c, d, a, b, 11, 14, t[18]);
  MD5_STEP(g, b, c, d, a, 0, 20, t[19]);
  MD5_STEP(g, a, b, c, d, 5, 5, t[20]);
  MD5_STEP(g, d, a, b, c, 10, 9, t[21]);
  MD5_STEP(g, c, d, a, b, 15, 14, t[22]);
  MD5_STEP(g, b, c, d, a, 4, 20, t[23]);
  MD5_STEP(g, a, b, c, d, 9, 5, t[24]);
  MD5_STEP(g, d, a, b, c, 14, 9, t[25]);
  MD5_STEP(g, c, d, a, b, 3, 14, t[26]);
  MD5_STEP(g, b, c, d, a, 8, 20, t[27]);
  MD5_STEP(g, a, b, c, d, 13, 5, t[28]);
  MD5_STEP(g, d, a, b, c, 2, 9, t[29]);
  MD5_STEP(g, c, d, a, b, 7, 14, t[30]);
  MD5_STEP(g, b, c, d, a, 12, 20, t[31]);

  MD5_STEP(h, a, b, c, d, 5, 4, t[32]);
  MD5_STEP(h, d, a, b, c, 8, 11, t[33]);
  MD5_STEP(h, c, d, a, b, 11, 16, t[34]);
  MD5_STEP(h, b, c, d, a, 14, 23, t[35]);
  MD5_STEP(h, a, b, c, d, 1, 4, t[36]);
  MD5_STEP(h, d, a, b, c, 4, 11, t[37]);
  MD5_STEP(h, c, d, a, b, 7, 16, t[38]);
  MD5_STEP(h, b, c, d, a, 10, 23, t[39]);
  MD5_STEP(h, a, b, c, d, 13, 4, t[40]);
  MD5_STEP(h, d, a, b, c, 0, 11, t[41]);
  MD5_STEP(h, c, d, a, b, 3, 16, t[42]);
  MD5_STEP(h, b, c, d, a, 6, 23, t[43]);
  MD5_STEP(h, a, b, c, d, 9, 4, t[44]);
  MD5_STEP(h, d, a, b, c, 12, 11, t[45]);
  MD5_STEP(h, c, d, a, b, 15, 16, t[46]);
  MD5_STEP(h, b, c, d, a, 2, 23, t[47]);

  MD5_STEP(i, a, b, c, d, 0, 6, t[48]);
  MD5_STEP(i, d, a, b, c, 7, 10, t[49]);
  MD5_STEP(i, c, d, a, b, 14, 15, t[50]);
  MD5_STEP(i, b, c, d, a, 5, 21, t[51]);
  MD5_STEP(i, a, b, c, d, 12, 6, t[52]);
  MD5_STEP(i, d, a, b, c, 3, 10, t[53]);
  MD5_STEP(i, c, d, a, b, 10, 15, t[54]);
  MD5_STEP(i, b, c, d, a, 1, 21, t[55]);
  MD5_STEP(i, a, b, c, d, 8, 6, t[56]);
  MD5_STEP(i, d, a, b, c, 15, 10, t[57]);
  MD5_STEP(i, c, d, a, b, 6, 15, t[58]);
  MD5_STEP(i, b, c, d, a, 13, 21, t[59]);
  MD5_STEP(i, a, b, c, d, 4, 6, t[60]);
  MD5_STEP(i, d, a, b, c, 11, 10, t[61]);
  MD5_STEP(i, c, d, a, b, 2, 15, t[62]);
  MD5_STEP(i, b, c, d, a, 9, 21, t[63]);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

}  // namespace

Md5_digest md5(const void* data, uint64_t size) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t left = size;
  for (; left >= Block; left -= Block, p += Block)
    transform(state, p);

  // The rest, the 0x80 byte, zeros up to 56 bytes modulo 64, the bit count.
  uint8_t tail[2 * Block] = {};
  if (left)
    memcpy(tail, p, left);
  tail[left] = 0x80;
  unsigned tail_size = left < Block - 8 ? Block : 2 * Block;
  uint64_t bits = size << 3;
  memcpy(tail + tail_size - 8, &bits, sizeof bits);
  transform(state, tail);
  if (tail_size > Block)
    transform(state, tail + Block);

  Md5_digest d;
  memcpy(d.bytes, state, sizeof d.bytes);
  return d;
}

void md5_hex(const Md5_digest& digest, char (&text)[Md5_hex_size + 1]) {
  static const char hex[] = "0123456789abcdef";
  for (unsigned k = 0; k < Md5_digest_size; ++k) {
    text[2 * k] = hex[digest.bytes[k] >> 4];
    text[2 * k + 1] = hex[digest.bytes[k] & 15];
  }
  text[Md5_hex_size] = 0;
}
