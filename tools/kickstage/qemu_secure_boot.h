#pragma once
// Secure Boot under QEMU: edk2 from flash, with a copy of a variable store
// whose db holds the certificates the firmware trusts.
#include <string>

#include "image_file.h"

namespace kickstage {

// The test key and certificate Debian's qemu-efi-aarch64 ships: PK, KEK and
// db of its test key store hold the certificate.
constexpr const char* secure_boot_test_key = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key";
constexpr const char* secure_boot_test_cert = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem";
constexpr const char* secure_boot_test_passphrase = "snakeoil";

// The edk2 variable store (a flash image) with the certificate (PEM) added
// to the signature lists of its db, so that the firmware trusts images
// signed with its key. The signature list is made by efitools'
// cert-to-efi-sig-list; the store's old db record is marked deleted and
// the grown one written behind the last record, as the firmware itself
// updates a variable. Throws Tool_error naming store_path or cert_path.
Bytes store_with_db_cert(const Bytes& store, const std::string& store_path, const std::string& cert_path);

// A copy of a variable store in memory (memfd), which the firmware may
// write to; QEMU reaches it through the inherited descriptor at path(), so
// nothing is left behind and the store given stays as it is.
class Vars_in_memory {
public:
  explicit Vars_in_memory(const Bytes& store);
  ~Vars_in_memory();
  Vars_in_memory(const Vars_in_memory&) = delete;
  Vars_in_memory& operator=(const Vars_in_memory&) = delete;
  std::string path() const;

private:
  int fd_;
};

}  // namespace kickstage
