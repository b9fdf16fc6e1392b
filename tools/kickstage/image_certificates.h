#pragma once
// The X.509 certificates of an Authenticode signature, judged as UEFI
// firmware and the signature verifiers judge them: each certificate's
// signature by its issuer, where the chain from the signer ends, the
// signer's key usage, the certificates' dates, and whether the chain reaches
// a certificate of db.
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kickstage {

// Certificates read from PEM files, owned; each remembers its file.
class Cert_list {
public:
  Cert_list() = default;
  ~Cert_list();
  Cert_list(const Cert_list&) = delete;
  Cert_list& operator=(const Cert_list&) = delete;

  // Every certificate of the PEM file, in file order. Throws Tool_error
  // naming path when it holds none or a malformed one.
  void add_file(const std::string& path);
  // Takes ownership of cert.
  void add(X509* cert, const std::string& path);

  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  X509* operator[](size_t i) const { return certs_[i]; }
  const std::string& path(size_t i) const { return paths_[i]; }

private:
  std::vector<X509*> certs_;
  std::vector<std::string> paths_;
};

std::string name_text(const X509_NAME* name);
std::string subject_text(const X509* cert);
std::string time_text(const ASN1_TIME* t);

// The certificate has an extended key usage without code signing (and
// without "any"): the signature verifiers refuse an image it signed.
bool excludes_code_signing(X509* cert);

// "expired on ..." or "not valid before ..."; empty when valid now.
std::string validity_problem(const X509* cert);

// The chain from a signer through the certificates its signature carries.
struct Cert_chain {
  std::vector<std::string> subjects;  // the signer first, then each issuer found
  std::string end;                    // where and why the chain ends
  std::string broken;                 // a carried certificate whose signature does not check; empty if none
  std::string out_of_date;            // a certificate of the chain outside its dates; empty if none
  std::string db_cert;                // the file of the db certificate the chain reaches; empty if none
  std::string db_subject;             // and its subject
};

// Checks every carried certificate's signature (by its carried issuer, a
// self-signed one by itself), follows the chain from signer and, with db,
// looks for a db certificate that is one of the chain or issued its top.
Cert_chain judge_chain(X509* signer, const STACK_OF(X509)* carried, const Cert_list* db);

// For signing: leaf's chain through extra must be whole (each link checks)
// and every certificate of extra must be in it, each valid now. Throws
// Tool_error naming path.
void check_signing_chain(X509* leaf, const Cert_list& extra, const std::string& path);

}  // namespace kickstage
