#pragma once
// The firmware's TPM (the TCG2 protocol on UEFI), as far as the loader uses
// it for measured boot. One implementation per build, as for hw.h: the
// firmware's protocol on the target (efi/), a double on the host.
#include "types.h"

namespace hw {

// TPM 2.0 hash algorithm identifiers, as the event log records them.
enum Tpm_alg : uint16_t {
  Tpm_alg_sha1 = 0x0004,
  Tpm_alg_sha256 = 0x000b,
  Tpm_alg_sha384 = 0x000c,
  Tpm_alg_sha512 = 0x000d,
  Tpm_alg_sm3_256 = 0x0012,
};

constexpr unsigned Tpm_digest_max = 64;

struct Tpm_digest {
  uint16_t alg;   // 0: none
  uint16_t size;  // bytes
  uint8_t bytes[Tpm_digest_max];
};

struct Tpm_result {
  enum Status : uint32_t {
    Ok,
    Absent,     // no TPM: the firmware offers no TCG2 protocol
    Failed,     // the firmware's call failed; firmware_status tells how
    No_digest,  // the call succeeded, but its digest is not to be had
  } status;
  uint64_t firmware_status;
  Tpm_digest digest;  // Ok: SHA-256 where the firmware has that bank, else its first (the PCR read: alg's)
};

// Whether the firmware offers a TPM at all.
bool tpm_present();

// The firmware hashes the size bytes at physical address data, extends pcr
// with the digest and logs an event of event_type whose data is the
// description text (no terminator). The digest is the one the firmware's
// event log records for this event.
Tpm_result tpm_hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                               const char* description);

// The same for size bytes of the loader's own at data (a text of its
// program, not memory it was handed).
Tpm_result tpm_hash_log_extend_own(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                   const char* description);

// The value of pcr in the TPM's bank alg (No_digest when the TPM has no
// such bank).
Tpm_result tpm_read_pcr(unsigned pcr, uint16_t alg);

}  // namespace hw
