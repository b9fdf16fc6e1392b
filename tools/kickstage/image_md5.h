#pragma once
// MD5 digests as 32 lower-case hexadecimal characters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace kickstage {

std::string md5_hex(const uint8_t* data, size_t size);

// The digest of data given in pieces, in order.
class Md5 {
public:
  Md5();
  void update(const uint8_t* data, size_t size);
  // After the last piece; the digest cannot be continued.
  std::string hex();

private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

}  // namespace kickstage
