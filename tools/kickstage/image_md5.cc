/*
 * Feeds one OpenSSL digest context, which the constructor starts and hex finishes; a zero return
 * from OpenSSL becomes a Tool_error.
 */
#include "image_md5.h"

#include <openssl/evp.h>

#include "image_error.h"
#include "image_text.h"

namespace kickstage {

Md5::Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || !EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr))
    throw Tool_error("MD5 digest failed");
}

void Md5::update(const uint8_t* data, size_t size) {
  if (!EVP_DigestUpdate(ctx_.get(), data, size))
    throw Tool_error("MD5 digest failed");
}

std::string Md5::hex() {
  // Large enough for any OpenSSL digest; len says how many bytes were written, 16 for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx_.get(), digest, &len))
    throw Tool_error("MD5 digest failed");
  return hex_bytes(digest, len);
}

std::string md5_hex(const uint8_t* data, size_t size) {
  Md5 md5;
  md5.update(data, size);
  return md5.hex();
}

}  // namespace kickstage
