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
