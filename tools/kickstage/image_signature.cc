/*
 * Signs packed boot images with an Authenticode signature and reads such signatures back. Both
 * directions get their offsets from pe_layout and their bytes from digest_ranges, so they hash an
 * image by the same rules. A Signer checks its key and certificates once, on construction; sign
 * then hashes the image, builds the PKCS#7 structure, appends it as certificate table and last
 * patches the security entry and the checksum. read_signature walks the table entry by entry and
 * gathers the findings in an Image_signature, from which check_signed_unchanged decides whether to
 * refuse an image and signature_lines makes the report.
 */
#include "image_signature.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "image_certificates.h"
#include "image_error.h"
#include "image_pe.h"
#include "image_piece_writer.h"
#include "image_reader.h"
#include "image_text.h"

namespace kickstage {
namespace {

// WIN_CERTIFICATE: the head of each entry of the certificate table.
constexpr unsigned Win_cert_head = 8;
constexpr uint16_t Win_cert_revision_2 = 0x0200;
constexpr uint16_t Win_cert_type_pkcs_signed_data = 0x0002;
// Table entries start on multiples of this. sign also rounds the end of the image up to it before
// it places the table.
constexpr unsigned Table_alignment = 8;

// The content type of an Authenticode signature. sign sets it both as a signed attribute and as
// the type of the content; read_entry refuses any other type.
constexpr const char* Spc_indirect_data_oid = "1.3.6.1.4.1.311.2.1.4";

using Digest = std::vector<uint8_t>;

// Owns one OpenSSL object and frees it at the end of the scope, also when an exception passes. It
// cannot be copied, as two owners would free the object twice. Where an OpenSSL structure takes
// the object over, release() must be called.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* ptr = nullptr) : p(ptr) {}
  ~Owned() {
    if (p)
      Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  T* release() { return std::exchange(p, nullptr); }
};
using Bio = Owned<BIO, BIO_free_all>;
using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Md_ctx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
void free_object(ASN1_OBJECT* o) { ASN1_OBJECT_free(o); }
using Object = Owned<ASN1_OBJECT, free_object>;

// The reason OpenSSL gives for its last failure, for messages.
std::string openssl_reason() {
  // The error queue is emptied once the last reason is taken, so a later failure cannot report
  // this one again.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (!e)
    return "";
  const char* r = ERR_reason_error_string(e);
  return r ? std::string(" (") + r + ")" : "";
}

// A DER element: tag, definite length, contents.
Bytes der(uint8_t tag, const Bytes& contents) {
  Bytes out = {tag};
  size_t n = contents.size();
  // Lengths below 128 take one byte. Longer ones take a byte with the top bit set that counts the
  // length bytes, then those bytes, highest first: 300 contents bytes (0x012C) are written as 82
  // 01 2C.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    Bytes len;
    // The lowest byte comes out first and each further one goes in front of it, which gives the
    // big-endian order DER wants.
    for (; n; n >>= 8)
      len.insert(len.begin(), uint8_t(n));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes oid(const char* dotted) {
  Object o(OBJ_txt2obj(dotted, 1));
  // The first call only measures the encoding, tag and length included; the second writes it.
  // i2d_ASN1_OBJECT moves the pointer it is given, hence the separate p.
  int n = o ? i2d_ASN1_OBJECT(o.p, nullptr) : -1;
  if (n <= 0)
    throw Tool_error(std::string("internal error: object identifier ") + dotted);
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_ASN1_OBJECT(o.p, &p);
  return out;
}

// SpcIndirectDataContent for a PE image: SpcPeImageData (no flags, the
// customary "<<<Obsolete>>>" file link) and the image digest.
Bytes indirect_data_content(const Digest& digest) {
  Bytes obsolete;
  for (char c : std::string("<<<Obsolete>>>"))
    obsolete.insert(obsolete.end(), {0, uint8_t(c)});  // BMPString: UTF-16BE
  // The flags are a bit string whose only byte says that no bits are unused, so it is empty. The
  // link text sits inside three context tags: the optional field, the choice of a file name, and
  // its Unicode form.
  Bytes pe_image_data = der(0x30, cat({der(0x03, {0}), der(0xA0, der(0xA2, der(0x80, obsolete)))}));
  Bytes data = der(0x30, cat({oid("1.3.6.1.4.1.311.2.1.15"), pe_image_data}));
  // The algorithm is fixed to SHA-256, so the digest handed in must be a SHA-256 one. sign gets it
  // from a Range_digest with its default algorithm.
  Bytes algorithm = der(0x30, cat({oid("2.16.840.1.101.3.4.2.1"), der(0x05, {})}));
  Bytes message_digest = der(0x30, cat({algorithm, der(0x04, digest)}));
  return der(0x30, cat({data, message_digest}));
}

// The contents of a DER element (behind its tag and length); false when
// the element is malformed or runs past n.
bool der_contents(const uint8_t* p, long n, int want_tag, const uint8_t** contents, long* length, long* whole) {
  // The contents are not copied: the pointer handed back leads into the caller's buffer and is
  // good only as long as that is.
  const uint8_t* q = p;
  int tag, cls;
  long len;
  int r = ASN1_get_object(&q, &len, &tag, &cls, n);
  // ASN1_get_object sets 0x80 for a bad header or a length beyond n, and returns 0x21 for a
  // constructed element of indefinite length, which DER does not allow.
  if ((r & 0x80) || r == 0x21 || tag != want_tag || cls != V_ASN1_UNIVERSAL)
    return false;
  *contents = q;
  *length = len;
  // Header and contents together, so that a caller can step from this element to the one after it.
  if (whole)
    *whole = long(q - p) + len;
  return true;
}

// Layout facts of a PE file that the digest needs, from its headers.
struct Pe_layout {
  Pe_image pe;
  uint64_t checksum_at = 0;
  uint64_t security_at = 0;  // 0: no security directory entry
  // The security directory gives a file offset, unlike the other PE directories, which give
  // addresses in the loaded image.
  uint32_t table_offset = 0, table_size = 0;
};

Pe_layout pe_layout(const uint8_t* data, uint64_t size, const std::string& path) {
  // At most the first 64 KiB are copied and parsed, so a large mapped image is not read in for the
  // sake of its headers.
  Bytes headers(data, data + std::min<uint64_t>(size, 1 << 16));
  Pe_layout l;
  l.pe = parse_pe(headers, path);
  l.checksum_at = pe_checksum_offset(l.pe);
  l.security_at = pe_security_entry_offset(headers, l.pe);
  if (l.security_at) {
    l.table_offset = uint32_t(get_le(headers, l.security_at, 4, "PE security directory"));
    l.table_size = uint32_t(get_le(headers, l.security_at + 4, 4, "PE security directory"));
  }
  // Later code depends on these bounds: sign copies size_of_headers bytes and indexes both fields
  // in that copy, and digest_ranges cuts the two fields out of the header range.
  if (l.pe.size_of_headers > size || l.checksum_at + 4 > l.pe.size_of_headers ||
      (l.security_at && l.security_at + 8 > l.pe.size_of_headers))
    throw Tool_error(path + ": not a usable PE image: headers outside the file");
  return l;
}

// The byte ranges of the Authenticode image digest, as UEFI firmware
// computes it, in the order it takes them: the headers without the checksum
// and the security directory entry, each section's raw data in file order,
// then whatever follows up to the certificate table (table_size bytes at the
// end of a file of size bytes).
std::vector<std::pair<uint64_t, uint64_t>> digest_ranges(const Pe_layout& l, uint64_t size, uint64_t table_size,
                                                         const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Empty ranges are dropped here, so the callers need not test for fields or sections that touch.
  auto add = [&](uint64_t from, uint64_t to) {
    if (to > from)
      ranges.push_back({from, to});
  };
  if (l.security_at) {
    add(0, l.checksum_at);
    add(l.checksum_at + 4, l.security_at);
    add(l.security_at + 8, l.pe.size_of_headers);
  } else {
    add(0, l.checksum_at);
    add(l.checksum_at + 4, l.pe.size_of_headers);
  }
  std::vector<Pe_section> sections;
  // Sections without raw data add nothing to the digest, and their file pointers must not
  // influence the order or the check against the file's size.
  for (const Pe_section& s : l.pe.sections)
    if (s.raw_size)
      sections.push_back(s);
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Pe_section& a, const Pe_section& b) { return a.raw_pointer < b.raw_pointer; });
  // Counts the bytes taken so far, not the position in the file. The two agree only if the
  // sections follow the headers and each other without gaps.
  uint64_t hashed = l.pe.size_of_headers;
  for (const Pe_section& s : sections) {
    if (!inside(size, s.raw_pointer, s.raw_size))
      throw Tool_error(path + ": truncated file: section '" + s.name + "' runs past its end");
    add(s.raw_pointer, uint64_t(s.raw_pointer) + s.raw_size);
    hashed += s.raw_size;
  }
  // With headers of 0x400 bytes and sections of 0x1000 and 0x600, hashed is 0x1A00; a file of
  // 0x2000 bytes with a table of 0x200 then adds the range 0x1A00 to 0x1E00. If there are gaps
  // between sections, this range begins before the last section's end and overlaps it, and
  // ascending() returns false.
  if (size > hashed + table_size)
    add(hashed, size - table_size);
  return ranges;
}

// Reads n bytes of the image at offset at.
using Read = std::function<void(uint64_t at, uint8_t* into, size_t n)>;

// SHA-256 over the ranges taken in order. Pieces handed in by offset are
// digested where they meet the ranges, so one pass in file order suffices
// when the ranges ascend without overlap (as in any image the tool writes).
class Range_digest {
public:
  // Feed an object either by piece() or by read_all(), then call digest() once, since that
  // finishes the context. md must be the algorithm wanted at the end: digest() takes its size from
  // it.
  explicit Range_digest(std::vector<std::pair<uint64_t, uint64_t>> ranges, const EVP_MD* md = EVP_sha256())
      : ranges_(std::move(ranges)), md_(md) {
    if (!ctx_ || !EVP_DigestInit_ex(ctx_.p, md, nullptr))
      throw Tool_error(std::string("cannot compute ") + EVP_MD_get0_name(md) + openssl_reason());
  }
  // Ranges that touch still count as ascending; only an overlap or a step back rules out the
  // single pass.
  bool ascending() const {
    for (size_t i = 1; i < ranges_.size(); ++i)
      if (ranges_[i].first < ranges_[i - 1].second)
        return false;
    return true;
  }
  // The n bytes at offset at, handed in by ascending offsets (ascending()).
  void piece(uint64_t at, const uint8_t* p, size_t n) {
    // next_ is the first range not yet finished. With the ranges 0-100 and 104-200 and pieces of
    // 64 bytes, the piece at 64 digests 64-100, moves on to the second range, digests 104-128 and
    // stops there, leaving next_ on the second range for the piece at 128. Bytes between ranges
    // are passed over.
    for (; next_ < ranges_.size() && ranges_[next_].first < at + n; ++next_) {
      uint64_t from = std::max(ranges_[next_].first, at), to = std::min(ranges_[next_].second, at + n);
      if (to > from)
        EVP_DigestUpdate(ctx_.p, p + (from - at), to - from);
      if (ranges_[next_].second > at + n)
        break;  // goes on in the next piece
    }
  }
  // Every range read through read, in pieces.
  void read_all(const Read& read) {
    constexpr uint64_t Piece = 1 << 20;
    Bytes buffer(Piece);
    // Goes by the order of the ranges, not of the file, so it also serves ranges that overlap: a
    // byte in two of them is digested twice, as the rule for the image digest demands.
    for (const auto& [from, to] : ranges_)
      for (uint64_t at = from; at < to; at += Piece) {
        size_t n = size_t(std::min(Piece, to - at));
        read(at, buffer.data(), n);
        EVP_DigestUpdate(ctx_.p, buffer.data(), n);
      }
    next_ = ranges_.size();
  }
  Digest digest() {
    Digest d(size_t(EVP_MD_get_size(md_)));
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.p, d.data(), &n);
    return d;
  }

private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  const EVP_MD* md_;
  size_t next_ = 0;
  Md_ctx ctx_{EVP_MD_CTX_new()};
};

// The image digest of a file of size bytes at data whose certificate table
// takes table_size bytes at its end. With a file, the bytes are read from it
// in pieces instead of from data (a mapping of it), so that the pages of a
// large image are not all kept.
Digest image_digest(const uint8_t* data, uint64_t size, const Pe_layout& l, uint64_t table_size,
                    const std::string& path, const Input_file* file = nullptr, const EVP_MD* md = EVP_sha256()) {
  Range_digest d(digest_ranges(l, size, table_size, path), md);
  d.read_all([&](uint64_t at, uint8_t* into, size_t n) {
    if (file)
      file->read_at(at, into, n);
    else
      memcpy(into, data + at, n);
  });
  return d.digest();
}

Digest digest_of(const uint8_t* p, size_t n, const EVP_MD* md) {
  Digest d(size_t(EVP_MD_get_size(md)));
  unsigned len = 0;
  EVP_Digest(p, n, d.data(), &len, md, nullptr);
  return d;
}

// Gives the serial in lower-case hexadecimal, such as "0x0a1f", or "?" if it cannot be converted.
// Both free functions accept null, so the failure needs no path of its own.
std::string serial_text(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* h = bn ? BN_bn2hex(bn) : nullptr;
  std::string s = h ? std::string("0x") + h : "?";
  OPENSSL_free(h);
  BN_free(bn);
  for (char& c : s)
    c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The passphrase of an encrypted key, from where the user named it.
struct Passphrase {
  // Borrowed from the Signer's constructor, which keeps it alive while the key is read.
  const Signing_files* files;
  // Why the callback gave up. OpenSSL only learns that it failed, so the constructor takes the
  // message from here.
  std::string error;
  // Set once OpenSSL wants a passphrase. It tells a key that cannot be decrypted from a file that
  // holds no key.
  bool asked = false;
};

// Called by PEM_read_bio_PrivateKey when the key is encrypted, with the Passphrase as u. Returns
// the number of bytes put into buf, or -1 with the reason in error. A Tool_error is caught and
// kept as text because an exception must not unwind through OpenSSL's C code.
int passphrase_callback(char* buf, int size, int, void* u) {
  Passphrase& p = *static_cast<Passphrase*>(u);
  p.asked = true;
  std::string pass;
  if (!p.files->pass_file.empty()) {
    try {
      Bytes b = read_small_file(p.files->pass_file, Max_key_file_bytes);
      pass.assign(b.begin(), b.end());
    } catch (const Tool_error& e) {
      p.error = e.what();
      return -1;
    }
    // Only the first line counts, so the newline an editor adds is not taken as part of the
    // passphrase: "secret\r\n" gives "secret". Without a line end the whole file is used.
    pass = pass.substr(0, pass.find_first_of("\r\n"));
  } else if (!p.files->pass_env.empty()) {
    const char* v = getenv(p.files->pass_env.c_str());
    if (!v) {
      p.error = "the environment variable " + p.files->pass_env + " for the passphrase of " + p.files->key +
                " is not set";
      return -1;
    }
    pass = v;
  } else {
    p.error = p.files->key + ": the key is encrypted; name its passphrase with --key-pass-file FILE or "
              "--key-pass-env NAME";
    return -1;
  }
  // size is the room in OpenSSL's buffer. A longer passphrase is refused rather than cut, which
  // would only show up as a failed decryption.
  if (pass.size() > size_t(size)) {
    p.error = p.files->key + ": passphrase longer than " + std::to_string(size) + " bytes";
    return -1;
  }
  memcpy(buf, pass.data(), pass.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  return int(pass.size());
}

Bio read_bio(const std::string& path) {
  Bytes b = read_small_file(path, Max_key_file_bytes);
  // A memory BIO keeps its own copy of what is written to it, so the buffer read from the file can
  // be wiped before returning.
  BIO* m = BIO_new(BIO_s_mem());
  if (!m || BIO_write(m, b.data(), int(b.size())) != int(b.size()))
    throw Tool_error(path + ": cannot read" + openssl_reason());
  OPENSSL_cleanse(b.data(), b.size());
  // Owned has no copy constructor; this return works because the object is built directly in the
  // caller's variable.
  return Bio(m);
}

}  // namespace

struct Signer::Keys {
  // Both pointers are owned references. They start as null, which the free functions accept, so a
  // Signer constructor that throws halfway still releases what it had loaded.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Cert_list intermediates;  // the rest of the chain, in the order given
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

// The signing certificate and its chain: --cert's first certificate, the
// rest of that file and each --intermediate file.
void read_chain(const Signing_files& f, X509** cert, Cert_list& intermediates) {
  Cert_list given;
  given.add_file(f.cert);
  *cert = given[0];
  // The caller gets a reference of its own, independent of the list given, which ends with this
  // function. ~Keys releases it.
  X509_up_ref(*cert);
  for (size_t i = 1; i < given.size(); ++i) {
    X509_up_ref(given[i]);
    intermediates.add(given[i], f.cert);
  }
  for (const std::string& path : f.intermediates)
    intermediates.add_file(path);
}

}  // namespace

// Checks everything that does not depend on an image, so that bad keys or certificates are
// reported before any output is touched. The options come first, then the certificates, then the
// key, and last the tests that need both.
Signer::Signer(const Signing_files& f) : keys_(std::make_unique<Keys>()) {
  if (f.key.empty() || f.cert.empty())
    throw Usage_error("signing needs both a key (--key) and its certificate (--cert)");
  if (!f.pass_file.empty() && !f.pass_env.empty())
    throw Usage_error("name the key's passphrase once: --key-pass-file or --key-pass-env");
  // Drops errors left by earlier OpenSSL calls, which would otherwise turn up as the reason in the
  // messages below.
  ERR_clear_error();
  read_chain(f, &keys_->cert, keys_->intermediates);
  {
    Bio b = read_bio(f.key);
    Passphrase pass{&f, "", false};
    keys_->key = PEM_read_bio_PrivateKey(b.p, nullptr, passphrase_callback, &pass);
    if (!keys_->key) {
      // The callback's own reason goes first, as it is the most exact. Failing that, a passphrase
      // that was asked for points to a wrong one, and one never asked for to a file that is no PEM
      // key.
      if (!pass.error.empty()) {
        ERR_clear_error();
        throw Tool_error(pass.error);
      }
      if (pass.asked)
        throw Tool_error(f.key + ": cannot decrypt the key with the passphrase given" + openssl_reason());
      throw Tool_error(f.key + ": not a PEM private key" + openssl_reason());
    }
  }
  if (EVP_PKEY_base_id(keys_->key) != EVP_PKEY_RSA)
    throw Tool_error(f.key + ": a " + std::string(OBJ_nid2sn(EVP_PKEY_base_id(keys_->key))) +
                     " key; UEFI firmware verifies RSA signatures, sign with an RSA key");
  // The signature is made with the key but checked with the certificate's public key, so a pair
  // that does not belong together would give an image that fails every check.
  if (X509_check_private_key(keys_->cert, keys_->key) != 1) {
    ERR_clear_error();
    throw Tool_error(f.key + " does not belong to the certificate " + f.cert + " (another public key)");
  }
  if (std::string dates = validity_problem(keys_->cert); !dates.empty())
    throw Tool_error(f.cert + ": the certificate " + dates);
  if (excludes_code_signing(keys_->cert))
    throw Tool_error(f.cert + ": the certificate's extended key usage excludes code signing; signature "
                     "verifiers refuse the images it signs");
  check_signing_chain(keys_->cert, keys_->intermediates, f.cert);
  subject_ = subject_text(keys_->cert);
}

// Defined here, where Keys is a complete type, as the unique_ptr must be able to delete it.
Signer::~Signer() = default;

// Writes the signed form of image to out. With in_place, out must already hold the image's bytes,
// and only its end and the changed header fields are written. With replace, an existing signature
// is dropped first; without it, a signed image is refused. The Signer itself is not changed and
// can sign further images.
void Signer::sign(const Input_file& image, Atomic_output& out, bool in_place, bool replace) const {
  const std::string& path = image.path();
  // Called only for its exceptions. Without digests the module data are not read, so a module that
  // does not match its stored digest passes here; check_signed_unchanged looks at those.
  read_image(image, false);  // a packed boot image, or Tool_error saying why not
  const uint8_t* data = image.mapped();  // only the headers are read from the mapping
  Pe_layout l = pe_layout(data, image.size(), path);
  if (!l.security_at)
    throw Tool_error(path + ": the PE headers have no security directory to hold a signature");
  uint64_t keep = image.size();  // bytes of image in the signed file
  if (l.table_size) {
    if (!replace) {
      Image_signature old = read_signature(data, image.size(), path, &image);
      std::string by = old.entries.empty() ? "" : old.entries[0].subject;
      throw Tool_error(path + ": already signed" + (by.empty() ? "" : " by " + by) +
                       "; --replace replaces its signature");
    }
    // Replacing means cutting the file at the table's start, which would lose whatever lay behind
    // a table that is not last.
    if (uint64_t(l.table_offset) + l.table_size != image.size())
      throw Tool_error(path + ": the certificate table does not end the file; cannot replace it");
    keep = l.table_offset;
  }
  // The unsigned file: image's first keep bytes, zeros up to the table.
  const uint64_t table_at = (keep + Table_alignment - 1) / Table_alignment * Table_alignment;
  // Presents the image as if already padded: with keep at 1001, table_at is 1008, and a read of 8
  // bytes at 1000 gives one byte of the image and 7 zeros.
  Read unsigned_bytes = [&](uint64_t at, uint8_t* into, size_t n) {
    size_t from_image = at < keep ? size_t(std::min<uint64_t>(n, keep - at)) : 0;
    image.read_at(at, into, from_image);
    memset(into + from_image, 0, n - from_image);
  };

  // One pass in file order: the digest, the PE checksum's words, and (unless
  // out holds them already) the copy.
  Range_digest hashing(digest_ranges(l, table_at, 0, path));
  // The ranges were made for a file of table_at bytes without a table, so the padding belongs to
  // the digest and an old signature does not. Where the ranges do not ascend, the digest needs a
  // read of its own after this pass.
  bool one_pass = hashing.ascending();
  uint64_t words = 0, at = 0;
  // Takes the pieces in file order without gaps, as at advances by their sizes alone and both the
  // digest and the checksum depend on it. The words still include the old checksum and security
  // entry, which are taken out at the end.
  auto look = [&](const uint8_t* p, size_t n) {
    if (one_pass)
      hashing.piece(at, p, n);
    words = (words + pe_words_at(at, p, n)) % Pe_word_fold;
    at += n;
  };
  if (!in_place) {
    out.resize(keep);
    copy_through(image, 0, keep, 0, [&](uint64_t to, const uint8_t* p, size_t n) { out.write_at(to, p, n); }, look);
  } else {
    // out holds the bytes already, so the image is only read here for the digest and the checksum.
    // The resize afterwards cuts off an old table.
    constexpr size_t Piece = 1 << 20;
    Bytes buffer(Piece);
    for (uint64_t from = 0; from < keep; from += Piece) {
      size_t n = size_t(std::min<uint64_t>(Piece, keep - from));
      image.read_at(from, buffer.data(), n);
      look(buffer.data(), n);
    }
    out.resize(keep);
  }
  const uint8_t zeros[Table_alignment] = {};
  // The 0 to 7 padding bytes count for the digest. The checksum needs no such step, since zeros
  // add nothing to a sum of words.
  if (one_pass)
    hashing.piece(keep, zeros, size_t(table_at - keep));
  else
    hashing.read_all(unsigned_bytes);
  Bytes content = indirect_data_content(hashing.digest());
  const uint8_t* inner;
  long inner_len;
  // The message digest covers the content without its outer tag and length, as PKCS#7 prescribes;
  // read_entry checks it over the same part. The element was built just above, so taking it apart
  // cannot fail.
  der_contents(content.data(), long(content.size()), V_ASN1_SEQUENCE, &inner, &inner_len, nullptr);
  Digest content_digest = digest_of(inner, size_t(inner_len), EVP_sha256());

  ERR_clear_error();
  auto failed = [&](const char* step) { return Tool_error(std::string("cannot sign: ") + step + openssl_reason()); };
  Pkcs7 p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.p, NID_pkcs7_signed))
    throw failed("PKCS#7");
  // si belongs to p7 and is freed with it.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.p, keys_->cert, keys_->key, EVP_sha256());
  if (!si || !PKCS7_add_certificate(p7.p, keys_->cert))
    throw failed("signer");
  // The chain travels with the signature, so that a verifier can get from the signing certificate
  // to one it knows.
  for (size_t i = 0; i < keys_->intermediates.size(); ++i)
    if (!PKCS7_add_certificate(p7.p, keys_->intermediates[i]))
      throw failed("certificate chain");
  // Only the content type and the digest are signed: no signing time, so
  // the same key, certificate and image give the same bytes.
  Object type(OBJ_txt2obj(Spc_indirect_data_oid, 1));
  // The attribute takes its value over. type is needed again for the content below, hence the
  // copy.
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_dup(type.p)))
    throw failed("content type");
  ASN1_OCTET_STRING* md = ASN1_OCTET_STRING_new();
  if (!md || !ASN1_OCTET_STRING_set(md, content_digest.data(), int(content_digest.size())) ||
      !PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md))
    throw failed("message digest");
  // Must come after both attributes are added: the signature is made over the attributes, and the
  // content is tied in only through the message digest among them.
  if (PKCS7_SIGNER_INFO_sign(si) <= 0)
    throw failed("signature");

  Pkcs7 inner_p7(PKCS7_new());
  ASN1_STRING* value = ASN1_STRING_new();
  if (!inner_p7 || !value || !ASN1_STRING_set(value, content.data(), int(content.size())))
    throw failed("content");
  // The content type is none that OpenSSL's PKCS7 has a field for, so the type is set by hand and
  // the value goes into d.other as a ready-made sequence. type gives up its object here, as
  // inner_p7 frees it from now on.
  inner_p7->type = type.release();
  inner_p7->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(inner_p7->d.other, V_ASN1_SEQUENCE, value);
  if (!PKCS7_set_content(p7.p, inner_p7.p))
    throw failed("content");
  // p7 owns the content since PKCS7_set_content succeeded; without the release it would be freed
  // twice.
  inner_p7.release();

  int n = i2d_PKCS7(p7.p, nullptr);
  if (n <= 0)
    throw failed("encoding");
  // A signature of 1500 bytes makes an entry of 1508 with its head, rounded up to 1512. The
  // entry's own length field gets 1508, the security directory 1512, and the 4 bytes between stay
  // zero.
  uint64_t entry = (Win_cert_head + uint64_t(n) + Table_alignment - 1) / Table_alignment * Table_alignment;
  // The table's offset and size are stored in 32-bit fields.
  if (table_at + entry > 0xFFFFFFFFull)
    throw Tool_error(path + ": the signed image would exceed 4 GiB");
  Bytes table(entry, 0);
  put_le(table, 0, 4, Win_cert_head + uint64_t(n));
  put_le(table, 4, 2, Win_cert_revision_2);
  put_le(table, 6, 2, Win_cert_type_pkcs_signed_data);
  uint8_t* p = &table[Win_cert_head];
  i2d_PKCS7(p7.p, &p);
  out.resize(table_at + entry);
  out.write_at(table_at, table.data(), table.size());

  // The fields that change in the headers, and the checksum's words with
  // them: the security entry then names the table. The checksum is not part
  // of the digest: set over the signed file.
  Bytes head(data, data + l.pe.size_of_headers);
  // The 8 bytes of the directory entry: the table's file offset, then its size with padding.
  Bytes security(8);
  put_le(security, 0, 4, table_at);
  put_le(security, 4, 4, entry);
  // Subtracts modulo Pe_word_fold without going below zero, which would wrap in unsigned
  // arithmetic: 3 minus 5 gives Pe_word_fold - 2.
  auto fold_minus = [](uint64_t a, uint64_t b) { return (a + Pe_word_fold - b % Pe_word_fold) % Pe_word_fold; };
  // Exchanges the old entry's words for the new ones and adds the table's, so the file need not be
  // read again for the checksum. An old table was never counted, because the pass ended at keep.
  words = fold_minus(words, pe_words_at(l.security_at, &head[l.security_at], 8));
  words = (words + pe_words_at(l.security_at, security.data(), 8) + pe_words_at(table_at, table.data(), entry)) %
          Pe_word_fold;
  out.write_at(l.security_at, security.data(), 8);
  // The PE checksum is computed as if its own field were zero, so the old value's words are taken
  // out.
  words = fold_minus(words, pe_words_at(l.checksum_at, &head[l.checksum_at], 4));
  Bytes checksum(4);
  // The checksum is the folded sum of the words plus the file's length. A remainder of 0 stands
  // for Pe_word_fold, because a sum whose carries are added back in never returns to 0 once a word
  // was not zero.
  put_le(checksum, 0, 4, uint32_t((words ? words : Pe_word_fold) + out.size()));  // the headers are not all zero
  out.write_at(l.checksum_at, checksum.data(), 4);
}

namespace {

// The image digest of each algorithm that a signature names, computed once.
class Image_digests {
public:
  Image_digests(const uint8_t* data, uint64_t size, const Pe_layout& l, const std::string& path,
                const Input_file* file)
      : data_(data), size_(size), l_(l), path_(path), file_(file) {}
  // Each new algorithm means reading the whole image, so a second signature with the same
  // algorithm takes the stored digest. The certificate table is left out of the digest.
  Digest of(const EVP_MD* md) {
    for (const auto& [type, d] : done_)
      if (type == EVP_MD_get_type(md))
        return d;
    done_.emplace_back(EVP_MD_get_type(md), image_digest(data_, size_, l_, l_.table_size, path_, file_, md));
    return done_.back().second;
  }

private:
  const uint8_t* data_;
  uint64_t size_;
  // The layout and the path are borrowed and must outlive this object; read_signature holds both
  // for its whole run.
  const Pe_layout& l_;
  const std::string& path_;
  const Input_file* file_;
  std::vector<std::pair<int, Digest>> done_;
};

// The Authenticode image digests UEFI firmware computes, by name.
struct Digest_algorithm {
  const EVP_MD* md;
  const char* name;
};

// An unknown algorithm gives a null md, at which read_entry stops before any image digest is
// computed.
Digest_algorithm image_digest_algorithm(int nid) {
  switch (nid) {
    case NID_sha256: return {EVP_sha256(), "sha256"};
    case NID_sha384: return {EVP_sha384(), "sha384"};
    case NID_sha512: return {EVP_sha512(), "sha512"};
    default: return {nullptr, "other"};
  }
}

// The signer's signature over its signed attributes, whose message digest
// must be that of the content's body.
bool signer_signature_checks(PKCS7_SIGNER_INFO* si, X509* cert, const uint8_t* body, long body_len) {
  const EVP_MD* md_alg = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (!md_alg)
    return false;
  // Two links are checked: the message digest among the attributes ties them to the content, and
  // the signature ties the attributes to the signer's key. Either alone would leave the content or
  // the attributes open to change.
  ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(PKCS7_get_signed_attributes(si));
  Digest content_digest = digest_of(body, size_t(body_len), md_alg);
  bool md_ok = md && size_t(md->length) == content_digest.size() &&
               memcmp(md->data, content_digest.data(), content_digest.size()) == 0;
  uint8_t* attrs = nullptr;
  // The attributes are stored under a context tag but signed as a SET, so they are encoded anew
  // for the check. PKCS7_ATTR_VERIFY keeps them in the order received, as sorting could change the
  // signed bytes.
  int attrs_len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  Md_ctx ctx(EVP_MD_CTX_new());
  bool ok = md_ok && attrs_len > 0 && ctx &&
            EVP_DigestVerifyInit(ctx.p, nullptr, md_alg, nullptr, X509_get0_pubkey(cert)) == 1 &&
            EVP_DigestVerify(ctx.p, si->enc_digest->data, size_t(si->enc_digest->length), attrs,
                             size_t(attrs_len)) == 1;
  OPENSSL_free(attrs);
  // A failed check is an ordinary result here; its errors must not turn up in a later message.
  ERR_clear_error();
  return ok;
}

// What the certificates say: the chain, and the problems for which one
// verifier or firmware refuses the image although its bytes are as signed.
std::vector<std::string> judge_certificates(Signature_entry& e, X509* signer, const STACK_OF(X509)* carried,
                                            const Cert_list* db) {  // db: whether the chain reaches it
  // Fills in the entry's chain fields and returns the problems, a broken chain first. read_entry
  // counts on that order when it takes the front one as the reason for certificates_ok being
  // false.
  Cert_chain chain = judge_chain(signer, carried, db);
  e.chain = chain.subjects;
  e.chain_end = chain.end;
  e.certificates_ok = chain.broken.empty();
  e.db_cert = chain.db_cert;
  std::vector<std::string> problems;
  if (!chain.broken.empty())
    problems.push_back(chain.broken);
  if (excludes_code_signing(signer))
    problems.push_back("the signing certificate's extended key usage excludes code signing (sbverify refuses the "
                       "image; edk2 and U-Boot boot it)");
  if (!chain.out_of_date.empty())
    problems.push_back(chain.out_of_date + " (U-Boot refuses the image; edk2 does not check the dates)");
  return problems;
}

// One PKCS#7 signature of the certificate table.
Signature_entry read_entry(const uint8_t* der, long n, Image_digests& digests, const Cert_list* db) {
  Signature_entry e;
  // Records the first problem only, so the order of the checks below decides what is reported.
  // changed says whether the problem means altered bytes or only a refusal by some verifier. The
  // entry is returned so that a check can end the function with what was found up to then.
  auto bad = [&](const std::string& why, bool changed) {
    if (e.problem.empty()) {
      e.problem = why;
      e.changed = changed;
    }
    return e;
  };
  // d2i_PKCS7 moves the pointer it is given, hence the copy.
  const uint8_t* p = der;
  Pkcs7 p7(d2i_PKCS7(nullptr, &p, n));
  ERR_clear_error();
  if (!p7 || !PKCS7_type_is_signed(p7.p) || !p7->d.sign->contents)
    return bad("the signature is no PKCS#7 SignedData", true);
  PKCS7* content = p7->d.sign->contents;
  char type_name[80];
  OBJ_obj2txt(type_name, sizeof type_name, content->type, 1);
  if (std::string(type_name) != Spc_indirect_data_oid || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE)
    return bad("the signature holds no Authenticode content", true);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.p);
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
    return bad("the signature has not exactly one signer", true);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // The signer is named by issuer and serial number; the certificate itself has to be among those
  // the signature carries.
  X509* cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                              si->issuer_and_serial->serial);
  if (!cert)
    return bad("the signer's certificate is not in the signature", true);
  e.subject = subject_text(cert);
  e.issuer = name_text(X509_get_issuer_name(cert));
  e.serial = serial_text(X509_get0_serialNumber(cert));
  e.not_before = time_text(X509_get0_notBefore(cert));
  e.not_after = time_text(X509_get0_notAfter(cert));

  // SpcIndirectDataContent: SEQUENCE { data SEQUENCE, SEQUENCE { algorithm SEQUENCE { OID, ... }, OCTET STRING } }
  const ASN1_STRING* value = content->d.other->value.sequence;
  const uint8_t *body, *digest_info, *alg, *digest;
  long body_len, info_len, alg_len, digest_len, data_whole, alg_whole;
  const uint8_t *oid_p, *data_body;
  long oid_len, data_len;
  // Each step uses what the one before found, so the order is fixed. body holds two sequences:
  // data_whole steps over the first to the digest info, and within that alg_whole steps over the
  // algorithm to the digest itself.
  if (!der_contents(value->data, value->length, V_ASN1_SEQUENCE, &body, &body_len, nullptr) ||
      !der_contents(body, body_len, V_ASN1_SEQUENCE, &data_body, &data_len, &data_whole) ||
      !der_contents(body + data_whole, body_len - data_whole, V_ASN1_SEQUENCE, &digest_info, &info_len, nullptr) ||
      !der_contents(digest_info, info_len, V_ASN1_SEQUENCE, &alg, &alg_len, &alg_whole) ||
      !der_contents(alg, alg_len, V_ASN1_OBJECT, &oid_p, &oid_len, nullptr) ||
      !der_contents(digest_info + alg_whole, info_len - alg_whole, V_ASN1_OCTET_STRING, &digest, &digest_len,
                    nullptr))
    return bad("the signed content is malformed", true);
  // alg points at the whole identifier element with its tag, which is the form d2i_ASN1_OBJECT
  // reads.
  const uint8_t* oid_der = alg;
  Object alg_oid(d2i_ASN1_OBJECT(nullptr, &oid_der, alg_len));
  Digest_algorithm algorithm = image_digest_algorithm(alg_oid ? OBJ_obj2nid(alg_oid.p) : NID_undef);
  ERR_clear_error();
  const EVP_MD* md = algorithm.md;
  e.digest_algorithm = algorithm.name;
  e.signed_digest = hex_bytes(digest, size_t(digest_len));
  if (!md)
    return bad("the image digest is neither SHA-256, SHA-384 nor SHA-512", true);
  // Both digests are stored as text before the signature is checked, so a report can show them
  // whichever check fails.
  Digest d = digests.of(md);
  e.image_digest = hex_bytes(d.data(), d.size());
  e.digest_matches = e.image_digest == e.signed_digest;
  if (md != EVP_sha256())
    e.notes.push_back("sbverify checks SHA-256 image digests only; edk2 and U-Boot check " + e.digest_algorithm);

  e.signature_valid = signer_signature_checks(si, cert, body, body_len);
  std::vector<std::string> policy = judge_certificates(e, cert, p7->d.sign->cert, db);
  // What changed the bytes first; a broken certificate is such a change.
  if (!e.signature_valid)
    bad("the signer's signature does not check with its certificate", true);
  if (!e.certificates_ok)
    bad(policy.front(), true);
  if (!e.digest_matches)
    bad("the image changed after it was signed (its digest is not the signed one)", true);
  // These take effect only if none of the checks above found a problem. A certificate that is
  // merely out of date thus gives a problem with changed false, and check_signed_unchanged lets
  // the image pass.
  for (const std::string& why : policy)
    bad(why, false);
  return e;
}

}  // namespace

// An image without a signature returns with present false and no problem. A malformed table ends
// the walk with changed set and the entries read so far kept. With file, the image digests are
// read from it in pieces, while headers and table still come from data. With db, the chains are
// also judged by whether they reach one of its certificates.
Image_signature read_signature(const uint8_t* data, uint64_t size, const std::string& path, const Input_file* file,
                               const Cert_list* db) {
  Image_signature s;
  s.db_given = db != nullptr;
  Pe_layout l = pe_layout(data, size, path);
  if (!l.security_at || !l.table_size)
    return s;
  s.present = true;
  auto bad = [&](const std::string& why) {
    s.problem = why;
    s.changed = true;
    return s;
  };
  // Has to come before the table is addressed, as its offset and size are taken from the headers
  // unchecked.
  if (!inside(size, l.table_offset, l.table_size) || l.table_size < Win_cert_head)
    return bad("the certificate table lies outside the file");
  Image_digests digests(data, size, l, path, file);
  const uint8_t* t = data + l.table_offset;
  uint64_t at = 0;
  // Entries, each on an 8-byte boundary, fill the table to its end.
  while (at < l.table_size) {
    std::string entry = "the certificate table's entry " + std::to_string(s.entries.size() + 1);
    if (l.table_size - at <= Win_cert_head)
      return bad("the certificate table holds " + std::to_string(l.table_size - at) +
                 " bytes behind its last entry (the image changed after it was signed; edk2 refuses it)");
    const uint8_t* h = t + at;
    // Put together byte by byte, so neither alignment nor the host's byte order matters. The top
    // byte is widened first, because shifting an int by 24 could reach its sign bit.
    uint32_t length = uint32_t(h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24);
    uint16_t revision = uint16_t(h[4] | h[5] << 8), type = uint16_t(h[6] | h[7] << 8);
    // The length includes the 8-byte head. An entry with nothing behind its head, or one reaching
    // beyond the table, must not get to read_entry.
    if (length <= Win_cert_head || length > l.table_size - at)
      return bad(entry + " has a bad length");
    if (revision != Win_cert_revision_2 || type != Win_cert_type_pkcs_signed_data)
      return bad(entry + " holds no PKCS#7 signature");
    s.entries.push_back(read_entry(h + Win_cert_head, long(length - Win_cert_head), digests, db));
    at += (uint64_t(length) + Table_alignment - 1) / Table_alignment * Table_alignment;
  }
  // The rounding can step beyond the table: a table of 1508 bytes with one entry of length 1508
  // moves at to 1512, which ends the loop and is reported here.
  if (at != l.table_size)
    return bad("the certificate table's last entry is not padded to 8 bytes (edk2 and U-Boot refuse the image)");
  // One changed signature marks the whole image as changed, while the text comes from the first
  // entry with a problem, numbered only if there are several.
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const Signature_entry& e = s.entries[i];
    s.changed = s.changed || e.changed;
    if (s.problem.empty() && !e.problem.empty())
      s.problem = (s.entries.size() > 1 ? "signature " + std::to_string(i + 1) + ": " : "") + e.problem;
  }
  // Reported only when nothing else is wrong, so it does not hide a more basic problem.
  if (db && !s.trusted() && s.problem.empty())
    s.problem = std::string(s.entries.size() > 1 ? "no signature's chain reaches" : "the chain reaches none of") +
                " the --db-cert certificates (the firmware refuses the image)";
  return s;
}

// One entry is enough if its chain reaches a certificate of the database. An entry with a problem
// does not count, even if its chain gets there.
bool Image_signature::trusted() const {
  for (const Signature_entry& e : entries)
    if (e.problem.empty() && !e.db_cert.empty())
      return true;
  return false;
}

// Throws only for a signed image whose signature shows changed bytes and for which allowed is
// false. Unsigned images pass, and so do those whose only fault is one of policy.
void check_signed_unchanged(const uint8_t* data, uint64_t size, const std::string& path, bool allowed,
                            const Input_file* file) {
  Image_signature s = read_signature(data, size, path, file);
  if (!s.present || !s.changed || allowed)
    return;
  std::string what = s.problem;
  // Reads the image again with digests to name the modules that changed. This runs only on the way
  // to the exception, so an unchanged image does not pay for it.
  for (const Image_module& m : read_image(Byte_view(data, size_t(size)), path).modules)
    if (!m.md5_matches)
      what += "; module " + std::to_string(m.index) + " '" + m.name + "' does not match its stored digest";
  throw Tool_error(path + ": its signature no longer matches its bytes: " + what +
                   "; signing it again would vouch for the change (--resign-changed signs it all the same)");
}

// Gives the report line by line. Fields that read_entry did not reach are empty and their lines
// left out, so a damaged signature still gets the part that could be read.
std::vector<std::string> signature_lines(const Image_signature& s) {
  if (!s.present)
    return {"Signature: none (unsigned)"};
  std::vector<std::string> lines;
  std::string count = s.entries.size() > 1 ? std::to_string(s.entries.size()) + " signatures, " : "";
  lines.push_back("Signature: Authenticode, " + count + (s.ok() ? "digest ok" : "MISMATCH"));
  if (!s.problem.empty())
    lines.push_back("  problem:     " + s.problem);
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const Signature_entry& e = s.entries[i];
    std::string in = "  ";
    // With several signatures each gets a heading with its own result, and its details move in by
    // two more spaces.
    if (s.entries.size() > 1) {
      lines.push_back("  signature " + std::to_string(i + 1) + ": " + (e.problem.empty() ? "ok" : e.problem));
      in = "    ";
    }
    if (!e.subject.empty()) {
      lines.push_back(in + "subject:     " + e.subject);
      lines.push_back(in + "issuer:      " + e.issuer);
      lines.push_back(in + "serial:      " + e.serial);
      lines.push_back(in + "valid:       " + e.not_before + " to " + e.not_after +
                      " (U-Boot checks the dates, edk2 does not)");
    }
    if (!e.signed_digest.empty())
      lines.push_back(in + "digest:      " + e.digest_algorithm + " " + e.signed_digest);
    if (!e.chain.empty()) {
      // The subjects are joined from the signer upwards, as in "A, issued by B, issued by C", with
      // the way the chain ends in brackets.
      std::string chain;
      for (const std::string& subject : e.chain)
        chain += (chain.empty() ? "" : ", issued by ") + subject;
      lines.push_back(in + "chain:       " + chain + " (" + e.chain_end + ")");
    }
    if (s.db_given)
      lines.push_back(in + "db:          " + (e.db_cert.empty() ? "reaches none of the --db-cert certificates"
                                                              : "reaches " + e.db_cert));
    for (const std::string& note : e.notes)
      lines.push_back(in + "note:        " + note);
  }
  return lines;
}

}  // namespace kickstage
