#pragma once
// Secure Boot under QEMU: edk2 from flash, with a copy of a variable store
// whose db holds the certificates the firmware trusts.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_file.h"
#include "qemu_machine.h"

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

// A file in memory (memfd), such as a copy of a variable store the
// firmware may write to; child processes (QEMU, efitools) reach it through
// the inherited descriptor at path(), so nothing is left behind.
class Memory_file {
public:
  explicit Memory_file(const Bytes& data);
  ~Memory_file();
  Memory_file(const Memory_file&) = delete;
  Memory_file& operator=(const Memory_file&) = delete;
  std::string path() const;
  Bytes bytes() const;

private:
  int fd_;
};

// Secure Boot under U-Boot, whose variables start empty: PK, KEK and db as
// authenticated variable updates (efitools' sign-efi-sig-list, signed with
// the test key: PK and KEK hold the test certificate, db also db_cert when
// given), put into RAM by QEMU, and the U-Boot commands that enroll them
// from there and then boot as U-Boot boots by itself.
class Uboot_keys {
public:
  explicit Uboot_keys(const std::string& db_cert);
  ~Uboot_keys();
  const std::vector<Qemu_blob>& blobs() const { return blobs_; }
  const std::vector<std::string>& commands() const { return commands_; }

private:
  std::vector<std::unique_ptr<Memory_file>> files_;
  std::vector<Qemu_blob> blobs_;
  std::vector<std::string> commands_;
};

}  // namespace kickstage
