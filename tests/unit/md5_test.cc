// The loader's MD5 against OpenSSL's, over the sizes where the padding
// changes shape, and against the test suite of RFC 1321.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "md5.h"

namespace {

std::string loader_md5(const uint8_t* data, uint64_t size) {
  char text[Md5_hex_size + 1];
  md5_hex(md5(data, size), text);
  return text;
}

std::string openssl_md5(const uint8_t* data, size_t size) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data, size, d, &n, EVP_md5(), nullptr), 1);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned k = 0; k < n; ++k)
    out += {hex[d[k] >> 4], hex[d[k] & 15]};
  return out;
}

std::vector<uint8_t> bytes(size_t size, unsigned seed) {
  std::vector<uint8_t> b(size);
  uint32_t x = 0x9e3779b9u * (seed + 1);
  for (uint8_t& c : b) {
    x = x * 1664525u + 1013904223u;
    c = uint8_t(x >> 24);
  }
  return b;
}

// 55 bytes leave room for the length in the last block, 56 do not; 64 is a
// whole block with padding on a block of its own; 1 MiB + 1 runs the block
// loop long and ends with one byte.
TEST(Md5, MatchesOpenSslAtThePaddingEdges) {
  const size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4096, (1u << 20) + 1};
  for (size_t size : sizes) {
    std::vector<uint8_t> b = bytes(size + 1, unsigned(size));
    EXPECT_EQ(loader_md5(b.data(), size), openssl_md5(b.data(), size)) << size << " bytes";
    // The same bytes one address further: the word loads need no alignment.
    EXPECT_EQ(loader_md5(b.data() + 1, size), openssl_md5(b.data() + 1, size)) << size << " bytes, odd start";
  }
}

TEST(Md5, EmptyInputMayBeNull) {
  EXPECT_EQ(loader_md5(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

// The test suite printed in RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loader_md5(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text)), c.digest) << '"' << c.text << '"';
}

// Every bit of the input reaches the digest: one flipped bit in the middle
// of 1 MiB changes it.
TEST(Md5, OneFlippedBitChangesTheDigest) {
  std::vector<uint8_t> b = bytes(1 << 20, 7);
  std::string before = loader_md5(b.data(), b.size());
  b[b.size() / 2] ^= 0x10;
  std::string after = loader_md5(b.data(), b.size());
  EXPECT_NE(before, after);
  EXPECT_EQ(after, openssl_md5(b.data(), b.size()));
}

}  // namespace
