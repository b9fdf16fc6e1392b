#include "qemu_secure_boot.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "esp_image.h"
#include "image_error.h"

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
constexpr uint8_t Var_added = 0x3F, Var_deleted_state = 0x3C;

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// The size of the certificate's DER encoding; Tool_error if the file holds
// no PEM certificate.
size_t certificate_size(const std::string& cert_path) {
  Bytes pem = read_file(cert_path);
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  int n = cert ? i2d_X509(cert, nullptr) : 0;
  X509_free(cert);
  BIO_free(b);
  if (n <= 0)
    throw Tool_error(cert_path + ": not a PEM certificate");
  return size_t(n);
}

}  // namespace

Bytes store_with_db_cert(const Bytes& store, const std::string& store_path, const std::string& cert_path) {
  // EFI_SIGNATURE_LIST head, then one EFI_SIGNATURE_DATA: owner, certificate.
  size_t list_size = 28 + 16 + certificate_size(cert_path);
  Program_result r = run_program({"cert-to-efi-sig-list", "-g", Kickstage_owner, cert_path, "/dev/stdout"});
  if (r.status != 0 || r.output.size() != list_size)
    throw Tool_error(cert_path + ": cert-to-efi-sig-list (Debian package efitools) could not make a signature "
                     "list of it: " + (r.errors.empty() ? r.output : r.errors));
  Bytes list(r.output.begin(), r.output.end());

  auto bad = [&](const std::string& why) { return Tool_error(store_path + ": not an edk2 variable store: " + why); };
  if (store.size() < 0x48 || memcmp(&store[Fv_signature_at], "_FVH", 4) != 0)
    throw bad("no firmware volume header");
  uint64_t begin = get_le(store, Fv_header_length_at, 2, "firmware volume header");
  if (!inside(store.size(), begin, Store_header) || memcmp(&store[begin], Authenticated_store, 16) != 0)
    throw bad("no authenticated variable store");
  uint64_t end = begin + get_le(store, begin + Store_size_at, 4, "variable store header");
  if (end > store.size())
    throw bad("the store runs past the file");

  Bytes out = store;
  uint64_t db = 0, at = begin + Store_header;
  for (; at + Var_header <= end && get_le(out, at, 2, "variable") == Var_start_id;) {
    uint64_t name_size = get_le(out, at + Var_name_size_at, 4, "variable");
    uint64_t data_size = get_le(out, at + Var_data_size_at, 4, "variable");
    uint64_t next = align4(at + Var_header + name_size + data_size);
    if (next > end)
      throw bad("a variable runs past the store");
    static const uint8_t db_name[] = {'d', 0, 'b', 0, 0, 0};
    if (out[at + 2] == Var_added && name_size == sizeof db_name &&
        !memcmp(&out[at + Var_guid_at], Image_security_database, 16) &&
        !memcmp(&out[at + Var_header], db_name, sizeof db_name))
      db = at;
    at = next;
  }
  if (!db)
    throw Tool_error(store_path + ": the variable store has no db to add the certificate to (enroll PK, KEK and "
                     "db first)");
  uint64_t name_size = get_le(out, db + Var_name_size_at, 4, "variable");
  uint64_t data_size = get_le(out, db + Var_data_size_at, 4, "variable");
  uint64_t record = Var_header + name_size + data_size;
  uint64_t grown = record + list.size();
  if (at + grown > end)
    throw Tool_error(store_path + ": no room in the variable store for the grown db");
  std::copy(out.begin() + db, out.begin() + db + record, out.begin() + at);
  std::copy(list.begin(), list.end(), out.begin() + at + record);
  put_le(out, at + Var_data_size_at, 4, data_size + list.size());
  out[db + 2] = Var_deleted_state;
  return out;
}

Vars_in_memory::Vars_in_memory(const Bytes& store) {
  fd_ = memfd_create("kickstage-vars", 0);
  if (fd_ < 0)
    throw Tool_error(std::string("cannot make the variable store: ") + strerror(errno));
  if (!write_all(fd_, store.data(), store.size())) {
    int err = errno;
    close(fd_);
    throw Tool_error(std::string("cannot write the variable store: ") + strerror(err));
  }
}

Vars_in_memory::~Vars_in_memory() { close(fd_); }

std::string Vars_in_memory::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace kickstage
