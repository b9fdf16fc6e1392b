/*
 * Enrolls Secure Boot certificates for a QEMU run in two ways: it adds one to the db of a copied
 * edk2 variable store, or it prepares signed PK, KEK and db updates together with the U-Boot
 * commands that take them from RAM. Both ways begin with signature lists that an efitools program
 * makes from PEM certificates. Data passes to and from those programs through files in memory
 * named by path, so a Memory_file has to live as long as its path is in use. Failures are thrown
 * as Tool_error.
 */
#include "qemu_secure_boot.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_process.h"
#include "image_error.h"
#include "qemu_secure_boot_proof.h"

namespace kickstage {
namespace {

// GUIDs as they lie in memory (the first three fields little-endian).
using Guid = uint8_t[16];
// The authenticated variable store of edk2's variable flash.
constexpr Guid Authenticated_store = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
                                      0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
// EFI_IMAGE_SECURITY_DATABASE_GUID, the vendor of db and dbx.
constexpr Guid Image_security_database = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
                                          0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
// Owner of the signatures this tool enrolls.
constexpr const char* Kickstage_owner = "6b73746b-6b73-4b42-8b6f-6f74696d6167";

// The firmware volume header's length field and signature, the store
// header's size, the variable header (AUTHENTICATED_VARIABLE_HEADER).
constexpr uint64_t Fv_signature_at = 0x28, Fv_header_length_at = 0x30;
constexpr uint64_t Store_header = 28, Store_size_at = 16;
constexpr uint64_t Var_header = 60, Var_name_size_at = 36, Var_data_size_at = 40, Var_guid_at = 44;
constexpr uint16_t Var_start_id = 0x55AA;
// The second state is the first with its two lowest bits cleared; flash state changes only clear
// bits.
constexpr uint8_t Var_added = 0x3F, Var_deleted_state = 0x3C;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// The size of the certificate's DER encoding; Tool_error if the file holds
// no PEM certificate.
size_t certificate_size(const std::string& cert_path) {
  Bytes pem = read_small_file(cert_path, Max_key_file_bytes);
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  // With a null output i2d_X509 only returns the length. A failed step leaves n at 0, and both
  // frees accept null, so every path cleans up before the check.
  int n = cert ? i2d_X509(cert, nullptr) : 0;
  X509_free(cert);
  BIO_free(b);
  if (n <= 0)
    throw Tool_error(cert_path + ": not a PEM certificate");
  return size_t(n);
}

// What an efitools program writes to the output file named last on its
// command line (behind argv); its standard output only talks.
Bytes program_output(std::vector<std::string> argv, const std::string& what) {
  Memory_file out({});
  argv.push_back(out.path());
  Program_result r = run_program({argv, "efitools"});
  Bytes b = out.bytes();
  // Status 0 with an empty output file counts as failure too.
  if (r.status != 0 || b.empty())
    throw Tool_error(what + ": " + argv[0] + " (Debian package efitools) failed: " +
                     (r.errors.empty() ? r.output : r.errors));
  return b;
}

// EFI_SIGNATURE_LIST head, then one EFI_SIGNATURE_DATA: owner, certificate.
Bytes signature_list(const std::string& cert_path) {
  // The exact length is known beforehand, which catches a program that exits with 0 but wrote
  // something else: a certificate of 800 bytes must give 28 + 16 + 800 = 844.
  size_t list_size = 28 + 16 + certificate_size(cert_path);
  Bytes list = program_output({"cert-to-efi-sig-list", "-g", Kickstage_owner, cert_path},
                              cert_path + ": making a signature list");
  if (list.size() != list_size)
    throw Tool_error(cert_path + ": cert-to-efi-sig-list (Debian package efitools) made no signature list of it");
  return list;
}

}  // namespace

// Works on a copy and leaves the given store alone. The old db record is not grown in place, since
// other records may follow it: a longer one is written behind the last record and the old one is
// marked deleted.
Bytes store_with_db_cert(const Bytes& store, const std::string& store_path, const std::string& cert_path) {
  Bytes list = signature_list(cert_path);

  auto bad = [&](const std::string& why) { return Tool_error(store_path + ": not an edk2 variable store: " + why); };
  // The size test comes first because it keeps the reads at 0x28 and 0x30 within the file.
  if (store.size() < 0x48 || memcmp(&store[Fv_signature_at], "_FVH", 4) != 0)
    throw bad("no firmware volume header");
  uint64_t begin = get_le(store, Fv_header_length_at, 2, "firmware volume header");
  if (!inside(store.size(), begin, Store_header) || memcmp(&store[begin], Authenticated_store, 16) != 0)
    throw bad("no authenticated variable store");
  // The store's size counts from its own header, not from the start of the file.
  uint64_t end = begin + get_le(store, begin + Store_size_at, 4, "variable store header");
  if (end > store.size())
    throw bad("the store runs past the file");

  Bytes out = store;
  uint64_t db = 0, at = begin + Store_header;
  // Ends at the first place without a start id, so afterwards "at" is where the free space begins
  // and the new record goes.
  for (; at + Var_header <= end && get_le(out, at, 2, "variable") == Var_start_id;) {
    uint64_t name_size = get_le(out, at + Var_name_size_at, 4, "variable");
    uint64_t data_size = get_le(out, at + Var_data_size_at, 4, "variable");
    // Name and data follow the header unpadded; only the next header is aligned. The sizes are
    // 32-bit values added in 64 bits, so the sum cannot wrap.
    uint64_t next = align4(at + Var_header + name_size + data_size);
    if (next > end)
      throw bad("a variable runs past the store");
    static const uint8_t db_name[] = {'d', 0, 'b', 0, 0, 0};
    // Superseded records stay in the store, so the state must match as well. The name size counts
    // the terminator: 6 bytes for "db", while "dbx" has 8.
    if (out[at + 2] == Var_added && name_size == sizeof db_name &&
        !memcmp(&out[at + Var_guid_at], Image_security_database, 16) &&
        !memcmp(&out[at + Var_header], db_name, sizeof db_name))
      db = at;
    at = next;
  }
  // Offset 0 can stand for "not found" because records start behind the store header.
  if (!db)
    throw Tool_error(store_path + ": the variable store has no db to add the certificate to (enroll PK, KEK and "
                     "db first)");
  uint64_t name_size = get_le(out, db + Var_name_size_at, 4, "variable");
  uint64_t data_size = get_le(out, db + Var_data_size_at, 4, "variable");
  // With a 6-byte name and 844 bytes of data the record is 60 + 6 + 844 = 910; another list of 844
  // makes it 1754.
  uint64_t record = Var_header + name_size + data_size;
  uint64_t grown = record + list.size();
  if (at + grown > end)
    throw Tool_error(store_path + ": no room in the variable store for the grown db");
  // Copy before marking: the copied header must still carry the state Var_added. A db value is a
  // run of signature lists, so the new list can simply follow the old ones.
  std::copy(out.begin() + db, out.begin() + db + record, out.begin() + at);
  std::copy(list.begin(), list.end(), out.begin() + at + record);
  put_le(out, at + Var_data_size_at, 4, data_size + list.size());
  out[db + 2] = Var_deleted_state;
  return out;
}

Memory_file::Memory_file(const Bytes& data) {
  // Made without MFD_CLOEXEC because path() goes through /proc/self, which in a child means the
  // child's own descriptors: this one has to survive exec under the same number.
  fd_ = memfd_create("kickstage", 0);
  if (fd_ < 0)
    throw Tool_error(std::string("cannot make a file in memory: ") + strerror(errno));
  if (!write_all(fd_, data.data(), data.size())) {
    // close() may change errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close here.
    int err = errno;
    close(fd_);
    throw Tool_error(std::string("cannot write a file in memory: ") + strerror(err));
  }
}

Memory_file::~Memory_file() { close(fd_); }

std::string Memory_file::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Bytes Memory_file::bytes() const {
  Bytes out;
  uint8_t buf[65536];
  // Reading by explicit position starts at byte 0 wherever earlier writes left the descriptor's
  // offset.
  for (off_t at = 0;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw Tool_error(std::string("cannot read a file in memory: ") + strerror(errno));
    if (n == 0)
      return out;
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
}

namespace {

// Where QEMU puts the variable updates: RAM U-Boot leaves alone until it
// loads an image.
constexpr uint64_t Uboot_keys_at = 0x60000000;
// Distance between updates: PK lies at 0x60000000, KEK at 0x60100000, db at 0x60200000.
constexpr uint64_t Uboot_keys_step = 0x100000;
// The updates' time stamp: fixed, so that a run does not depend on the clock.
constexpr const char* Update_time = "2024-01-01 00:00:00";

// The test key without its passphrase, for efitools, which would ask for it.
Bytes plain_test_key() {
  Bytes pem = read_file(secure_boot_test_key);
  BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(secure_boot_test_passphrase))
                     : nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = key && out && PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = ok ? BIO_get_mem_data(out, &p) : 0;
  // Copied before BIO_free(out), which releases the memory p points to. After a failure p is null
  // and n is 0, giving an empty vector until the throw below.
  Bytes plain(p, p + n);
  EVP_PKEY_free(key);
  BIO_free(in);
  BIO_free(out);
  if (!ok)
    throw Tool_error(std::string(secure_boot_test_key) + ": cannot read the test key");
  return plain;
}

}  // namespace

Uboot_keys::Uboot_keys(const std::string& db_cert) {
  Bytes test_list = signature_list(secure_boot_test_cert);
  Bytes db_list = test_list;
  if (!db_cert.empty()) {
    Bytes own = signature_list(db_cert);
    db_list.insert(db_list.end(), own.begin(), own.end());
  }
  // Keeps the file open as long as this object lives, so the returned path stays usable; the
  // unique_ptr lets files_ grow without moving the file itself.
  auto keep = [&](const Bytes& data) {
    files_.push_back(std::make_unique<Memory_file>(data));
    return files_.back()->path();
  };
  std::string key = keep(plain_test_key());
  // PK first: from then on U-Boot checks KEK against PK and db against KEK.
  const std::pair<const char*, const Bytes*> vars[] = {{"PK", &test_list}, {"KEK", &test_list}, {"db", &db_list}};
  uint64_t at = Uboot_keys_at;
  for (const auto& [name, list] : vars) {
    // One test key signs all three updates, which holds up because its certificate is both the PK
    // and the KEK.
    Bytes update = program_output({"sign-efi-sig-list", "-t", Update_time, "-k", key, "-c", secure_boot_test_cert,
                                   name, keep(*list)},
                                  std::string("signing the ") + name + " update");
    blobs_.push_back({keep(update), at});
    char cmd[128];
    snprintf(cmd, sizeof cmd, "setenv -e -nv -bs -rt -at -i 0x%llx:0x%zx %s", (unsigned long long)at,
             update.size(), name);
    commands_.push_back(cmd);
    at += Uboot_keys_step;
  }
  // Queries and boot come after the updates, so the image is checked against the enrolled db.
  for (const std::string& q : uboot_secure_boot_queries())
    commands_.push_back(q);
  commands_.push_back(uboot_boot_command);
}

Uboot_keys::~Uboot_keys() = default;

}  // namespace kickstage
