#pragma once
// MD5 digests for checking module data at boot: freestanding, no tables
// beyond the round constants, input read a 32-bit word at a time.
#include "types.h"

constexpr unsigned Md5_digest_size = 16;
constexpr unsigned Md5_hex_size = 2 * Md5_digest_size;  // without the zero byte

struct Md5_digest {
  uint8_t bytes[Md5_digest_size];
};

// The digest of size bytes at data (data may be null when size is 0).
Md5_digest md5(const void* data, uint64_t size);

// The digest as lower-case hexadecimal text, zero-terminated.
void md5_hex(const Md5_digest& digest, char (&text)[Md5_hex_size + 1]);
