#pragma once
// "kickstage qemu --json": how a run went, as one JSON document for scripts
// (docs/json-output.md has the schema).
#include <optional>
#include <string>

#include "qemu_crash.h"
#include "qemu_run.h"

namespace kickstage {

struct Qemu_report {
  std::string image;
  std::string board;
  std::string firmware;  // "edk2", "uboot", or the --bios file
  unsigned el = 1;
  bool secure_boot = false;
  const Qemu_outcome* outcome = nullptr;
  int status = 0;
  bool tpm = false;
  std::string pcr_bank;   // the bank read: "sha256", or "sha1" on a TPM without SHA-256
  std::string pcr;        // its value in hex digits, if read
  std::string pcr_error;  // why it was not, if it was not
  std::optional<Crash_place> crash;
};

// The document, ending in a line feed.
std::string qemu_json(const Qemu_report& report);

// SHA-256 of the bytes, 64 hex digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace kickstage
