/*
 * Reads PEM certificates, puts their names and dates into words, and follows chains from a signing
 * certificate to its issuers. The chain functions share one search, carried_issuer, which prefers
 * an issuer whose key really checks the signature over one that only has the right name.
 * judge_chain records what it finds about an existing signature and goes on, while
 * check_signing_chain throws at the first problem with the certificates given for signing.
 */
#include "image_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "image_error.h"
#include "image_file.h"

namespace kickstage {
namespace {

// Its issuer is itself by name, or by key: an authority key identifier that
// is its own subject key identifier (so that a changed name does not make a
// self-signed certificate look issued by someone the signature lacks).
bool self_signed(X509* c) {
  if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)) == 0)
    return true;
  const ASN1_OCTET_STRING* own = X509_get0_subject_key_id(c);
  const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(c);
  // A certificate that lacks either identifier is not taken as self-signed by key.
  return own && authority && ASN1_OCTET_STRING_cmp(own, authority) == 0;
}

// Checks the signature only, not names or dates. The error queue is cleared because a failed check
// is an ordinary answer here and must not show up in a later look at the queue.
bool signed_by(X509* c, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  bool ok = key && X509_verify(c, key) == 1;
  ERR_clear_error();
  return ok;
}

// Carried certificates named as c's issuer, one whose key checks c first.
X509* carried_issuer(X509* c, const STACK_OF(X509)* carried, bool* checks) {
  X509* named = nullptr;
  for (int i = 0; i < sk_X509_num(carried); ++i) {
    X509* x = sk_X509_value(carried, i);
    if (x == c || X509_cmp(x, c) == 0 ||
        X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(c)) != 0)
      continue;
    if (signed_by(c, x)) {
      *checks = true;
      return x;
    }
    named = named ? named : x;
  }
  *checks = false;
  return named;
}

// The db certificate that is c or issued c, or -1.
int db_match(X509* c, const Cert_list& db) {
  for (size_t i = 0; i < db.size(); ++i)
    if (X509_cmp(db[i], c) == 0 ||
        (X509_NAME_cmp(X509_get_subject_name(db[i]), X509_get_issuer_name(c)) == 0 && signed_by(c, db[i])))
      return int(i);
  return -1;
}

}  // namespace

Cert_list::~Cert_list() {
  for (X509* c : certs_)
    X509_free(c);
}

// The list takes over cert, which its destructor frees; paths_ grows in step so that one index
// serves both.
void Cert_list::add(X509* cert, const std::string& path) {
  certs_.push_back(cert);
  paths_.push_back(path);
}

void Cert_list::add_file(const std::string& path) {
  // The BIO reads straight from b without a copy, so b has to live until BIO_free.
  Bytes b = read_small_file(path, Max_key_file_bytes);
  BIO* m = BIO_new_mem_buf(b.data(), int(b.size()));
  if (!m)
    throw Tool_error(path + ": cannot read");
  size_t before = certs_.size();
  ERR_clear_error();
  while (X509* c = PEM_read_bio_X509(m, nullptr, nullptr, nullptr))
    add(c, path);
  // The code is taken before the queue is cleared, and the BIO is freed before anything can throw
  // below.
  unsigned long e = ERR_peek_last_error();
  BIO_free(m);
  ERR_clear_error();
  // Reading stops at the end of the file (no start line found) or at a
  // certificate that is malformed.
  bool at_end = ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  // A file without a single certificate is refused even when reading just came to its end, and a
  // malformed one is refused even after good ones.
  if (certs_.size() == before || (e && !at_end)) {
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    throw Tool_error(path + ": not a PEM certificate" + (r && !at_end ? std::string(" (") + r + ")" : ""));
  }
}

std::string name_text(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  // Clearing the ESC_MSB flag leaves letters beyond ASCII as UTF-8 instead of backslash escapes.
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::string subject_text(const X509* cert) { return name_text(X509_get_subject_name(cert)); }

std::string time_text(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!ASN1_TIME_to_tm(t, &tm))
    return "?";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Without an extended key usage extension a certificate is not restricted, and one that allows any
// usage passes too.
bool excludes_code_signing(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if (!(flags & EXFLAG_XKUSAGE))
    return false;
  return !(X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU));
}

std::string validity_problem(const X509* cert) {
  // The comparison gives 0 for a time it cannot read; both tests include 0, so such a date counts
  // as a problem.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
    return "expired on " + time_text(X509_get0_notAfter(cert));
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0)
    return "is not valid before " + time_text(X509_get0_notBefore(cert));
  return "";
}

Cert_chain judge_chain(X509* signer, const STACK_OF(X509)* carried, const Cert_list* db) {
  Cert_chain chain;
  // Looks at the carried certificates whether or not the signer's chain uses them, up to the first
  // that fails. An issuer that is not carried at all is no failure here.
  for (int i = 0; i < sk_X509_num(carried) && chain.broken.empty(); ++i) {
    X509* c = sk_X509_value(carried, i);
    bool checks = false;
    if (self_signed(c)) {
      if (!signed_by(c, c))
        chain.broken = "the certificate " + subject_text(c) + " does not check with its own key (self-signed)";
    } else if (X509* issuer = carried_issuer(c, carried, &checks); issuer && !checks) {
      chain.broken = "the certificate " + subject_text(c) + " does not check with the key of its issuer " +
                     subject_text(issuer);
    }
  }
  X509* c = signer;
  // Walks from the signer upwards and keeps the first date problem and the first db match it
  // meets.
  for (int steps = 0;; ++steps) {
    chain.subjects.push_back(subject_text(c));
    std::string dates = validity_problem(c);
    if (chain.out_of_date.empty() && !dates.empty())
      chain.out_of_date = "the certificate " + subject_text(c) + " " + dates;
    if (db && chain.db_cert.empty())
      if (int i = db_match(c, *db); i >= 0) {
        chain.db_cert = db->path(size_t(i));
        chain.db_subject = subject_text((*db)[size_t(i)]);
      }
    bool checks = false;
    X509* issuer = self_signed(c) ? nullptr : carried_issuer(c, carried, &checks);
    if (self_signed(c)) {
      chain.end = "self-signed";
      break;
    }
    // The limit on steps ends the walk when certificates name each other as issuers in a circle.
    if (!issuer || !checks || steps > sk_X509_num(carried)) {
      chain.end = "issued by " + name_text(X509_get_issuer_name(c)) + ", which the signature does not carry";
      break;
    }
    c = issuer;
  }
  return chain;
}

void check_signing_chain(X509* leaf, const Cert_list& extra, const std::string& path) {
  // The stack only borrows the certificates: sk_X509_free releases the stack itself, and extra
  // goes on owning them.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> carried(sk_X509_new_null(),
                                                                      [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (size_t i = 0; i < extra.size(); ++i)
    sk_X509_push(carried.get(), extra[i]);
  std::vector<X509*> in_chain;
  X509* c = leaf;
  for (size_t steps = 0; !self_signed(c) && steps <= extra.size(); ++steps) {
    bool checks = false;
    X509* issuer = carried_issuer(c, carried.get(), &checks);
    // A missing issuer just ends the chain; only one that is given and does not check is an error.
    if (!issuer)
      break;
    if (!checks)
      throw Tool_error(path + ": the certificate " + subject_text(c) + " does not check with the key of its issuer " +
                       subject_text(issuer));
    in_chain.push_back(issuer);
    c = issuer;
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    // Compares pointers, which works because the stack holds the same ones as extra. With an
    // intermediate and its root given in either order both are found, but a second copy of the
    // root is refused, since the search stops at the first.
    if (std::find(in_chain.begin(), in_chain.end(), extra[i]) == in_chain.end())
      throw Tool_error(extra.path(i) + ": the certificate " + subject_text(extra[i]) + " is not in the chain of " +
                       subject_text(leaf));
    std::string dates = validity_problem(extra[i]);
    if (!dates.empty())
      throw Tool_error(extra.path(i) + ": the certificate " + subject_text(extra[i]) + " " + dates);
  }
}

}  // namespace kickstage
