#pragma once
// Authenticode signatures of a boot image, as UEFI firmware checks them
// before it starts the file: the PE image digest (SHA-256 over the file
// without its checksum, its security directory entry and the certificate
// table), a PKCS#7 SignedData over that digest, and the certificate table
// the security directory points at, behind the last section.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_file.h"

namespace kickstage {

// Keys, certificates and passphrase files are a few KiB: a larger file is
// not one, and is refused unread.
constexpr uint64_t Max_key_file_bytes = 1 << 20;

// Where the key, its certificate and the key's passphrase come from. The
// passphrase of an encrypted key is read from a file or an environment
// variable, never from the command line.
struct Signing_files {
  std::string key, cert;   // PEM files
  std::string pass_file;   // first line of the file
  std::string pass_env;    // name of the environment variable
  bool empty() const { return key.empty() && cert.empty(); }
};

// A key and its certificate, checked to belong together and to be valid now.
class Signer {
public:
  // Throws Tool_error naming the file: unreadable or malformed key or
  // certificate, an encrypted key without or with a wrong passphrase, a
  // key that is not RSA (what UEFI firmware verifies), a key that does not
  // belong to the certificate, a certificate that expired or is not yet
  // valid.
  explicit Signer(const Signing_files& files);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The image with one signature in its certificate table. An image that
  // is already signed is refused unless replace is set; its certificate
  // table then gives way to the new one. Throws Tool_error naming path for
  // a file that is not a packed boot image.
  Bytes sign(Bytes image, const std::string& path, bool replace) const;

  const std::string& subject() const { return subject_; }

private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string subject_;
};

// What an image's certificate table says, and whether it still holds.
struct Image_signature {
  bool present = false;        // the security directory names a certificate table
  std::string problem;         // why the table or its signature does not check; empty when it does
  std::string subject, issuer, serial;    // of the signing certificate
  std::string not_before, not_after;      // "YYYY-MM-DD HH:MM:SS UTC"
  std::string digest_algorithm;           // "sha256"
  std::string signed_digest, image_digest;  // hex
  bool digest_matches = false;  // the image's bytes have the digest that was signed
  bool signature_valid = false; // the signer's signature over it checks with its certificate
  bool ok() const { return present && problem.empty() && digest_matches && signature_valid; }
};

// Reads and checks the signature of a PE file of size bytes at data. Throws
// Tool_error naming path only when the PE headers themselves are unusable.
// With file (data being its mapping), the image digest reads the file in
// pieces instead of touching every page of the mapping.
Image_signature read_signature(const uint8_t* data, uint64_t size, const std::string& path,
                               const Input_file* file = nullptr);

// The lines "kickstage list" shows for it.
std::vector<std::string> signature_lines(const Image_signature& s);

}  // namespace kickstage
