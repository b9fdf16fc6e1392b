// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps,
// the message padded with one bit, zeros and its length in bits.
#include "md5.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the block words are loaded in the machine's byte order");

namespace {

constexpr unsigned Block = 64;

inline uint32_t rotl(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }

// One little-endian word; the data need not be aligned.
inline uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The four auxiliary functions, F and G in the forms with one operation less.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define MD5_STEP(fn, a, b, c, d, k, s, t) a = b + rotl(a + fn(b, c, d) + x[k] + t, s)

void transform(uint32_t (&state)[4], const uint8_t* block) {
  uint32_t x[16];
  for (unsigned k = 0; k < 16; ++k)
    x[k] = word(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(f, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(f, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(f, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(f, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(f, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(f, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(f, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(f, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(f, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(f, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(f, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(f, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(f, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(f, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(f, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(f, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP(g, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(g, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(g, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(g, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(g, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(g, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(g, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(g, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(g, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(g, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(g, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(g, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(g, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(g, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(g, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(g, b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(h, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(h, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(h, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(h, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(h, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(h, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(h, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(h, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(h, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(h, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(h, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(h, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(h, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(h, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(h, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(h, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(i, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(i, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(i, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(i, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(i, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(i, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(i, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(i, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(i, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(i, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(i, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(i, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(i, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(i, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(i, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(i, b, c, d, a, 9, 21, 0xeb86d391);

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
