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

// Where the key, its certificate and the key's passphrase come from. The
// passphrase of an encrypted key is read from a file or an environment
// variable, never from the command line.
struct Signing_files {
  std::string key, cert;   // PEM files; cert may go on with the certificates that issued it
  std::vector<std::string> intermediates;  // PEM files of further certificates of the chain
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
  // valid, one whose extended key usage excludes code signing, and
  // intermediates that are not the certificate's chain.
  explicit Signer(const Signing_files& files);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Writes image to out with one signature in its certificate table,
  // carrying the certificate and its intermediates, and its PE checksum set;
  // out is sized to fit and the caller commits it. The file is read once, in
  // pieces, digested and copied in the same pass. With in_place, image is
  // out's own staged file (Atomic_output::staged_path), which then only
  // gains the signature. An image that is already signed is refused unless
  // replace is set; its certificate table then gives way to the new one.
  // Throws Tool_error naming image's path for a file that is not a packed
  // boot image.
  void sign(const Input_file& image, Atomic_output& out, bool in_place, bool replace) const;

  const std::string& subject() const { return subject_; }

private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string subject_;
};

// One entry of the certificate table: a PKCS#7 signature and what holds of it.
struct Signature_entry {
  std::string problem;          // the first reason it does not hold; empty when it does
  bool changed = false;         // problem says the bytes are not the ones signed
  std::string subject, issuer, serial;    // of the signing certificate
  std::string not_before, not_after;      // "YYYY-MM-DD HH:MM:SS UTC"
  std::string digest_algorithm;           // "sha256", "sha384", "sha512"
  std::string signed_digest, image_digest;  // hex
  bool digest_matches = false;  // the image's bytes have the digest that was signed
  bool signature_valid = false; // the signer's signature over it checks with its certificate
  bool certificates_ok = false; // every certificate carried checks with its issuer's key
  std::vector<std::string> chain;  // subjects, the signer first
  std::string chain_end;           // where the chain ends: "self-signed" or "issued by ..., which the signature does not carry"
  std::string db_cert;             // the --db-cert file the chain reaches; empty if none
  std::vector<std::string> notes;  // what one verifier or firmware does with it that another does not
};

// What an image's certificate table says, and whether it still holds.
struct Image_signature {
  bool present = false;    // the security directory names a certificate table
  std::string problem;     // the table's problem, or the first entry's; empty when all hold
  bool changed = false;    // the bytes are not the ones signed (damage, a changed digest or signature)
  bool db_given = false;   // judged against --db-cert certificates
  std::vector<Signature_entry> entries;  // in table order
  bool ok() const { return present && problem.empty(); }
  // Some signature holds and its chain reaches db: the firmware starts the image.
  bool trusted() const;
};

class Cert_list;

// Reads and checks the signatures of a PE file of size bytes at data, with
// db (if given) as the firmware's db. Throws Tool_error naming path only
// when the PE headers themselves are unusable. With file (data being its
// mapping), the image digest reads the file in pieces instead of touching
// every page of the mapping.
Image_signature read_signature(const uint8_t* data, uint64_t size, const std::string& path,
                               const Input_file* file = nullptr, const Cert_list* db = nullptr);

// Refuses (Tool_error naming path) to sign again an image whose signature
// no longer matches its bytes, naming what changed, unless allowed. With
// file, as read_signature reads it.
void check_signed_unchanged(const uint8_t* data, uint64_t size, const std::string& path, bool allowed,
                            const Input_file* file = nullptr);

// The lines "kickstage list" shows for it.
std::vector<std::string> signature_lines(const Image_signature& s);

}  // namespace kickstage
