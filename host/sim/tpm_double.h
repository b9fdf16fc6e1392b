#pragma once
// A TPM double for host runs: PCR banks (SHA-256, SHA-1 or both) that start
// at zero (or at a value given), extended as a TPM extends them, and the
// record of every extension in order. Its digests are the firmware's (the
// data hashed by every active bank; SHA-256 is reported where it is active,
// else SHA-1), so a simulated measured boot prints what the real one prints.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hw_host_tpm.h"

namespace host {

using Sha256 = std::array<uint8_t, 32>;
using Sha1 = std::array<uint8_t, 20>;

Sha256 sha256(const void* data, size_t size);
// A PCR's value after extending it with digest: SHA-256(pcr || digest).
Sha256 pcr_extend(const Sha256& pcr, const Sha256& digest);
// The same in the SHA-1 bank: SHA-1(pcr || digest).
Sha1 sha1(const void* data, size_t size);
Sha1 pcr_extend(const Sha1& pcr, const Sha1& digest);

struct Tpm_extension {
  unsigned pcr;
  uint32_t event_type;
  std::string description;
  Sha256 digest;
  Sha1 sha1_digest;
};

class Tpm_double final : public Tpm_backend {
public:
  static constexpr unsigned Pcr_count = 24;
  // Through the door to physical memory, as the loader hands it over.
  hw::Tpm_result hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                 const char* description) override;
  // The same for data at a host address (the loader's own, the tool's prediction).
  hw::Tpm_result extend(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                        const char* description);
  hw::Tpm_result hash_log_extend_own(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                     const char* description) override {
    return extend(pcr, event_type, data, size, description);
  }
  hw::Tpm_result read_pcr(unsigned pcr, uint16_t alg) override;

  // The active banks; a TPM has at least one.
  bool sha256_bank = true, sha1_bank = false;
  Sha256 pcrs[Pcr_count] = {};
  Sha1 sha1_pcrs[Pcr_count] = {};
  std::vector<Tpm_extension> extensions;
  // Makes the call of that number (0 = first hash_log_extend, counting
  // every call, read_pcr too) fail with fail_status; ~0u: none fails.
  unsigned fail_call = ~0u;
  uint64_t fail_status = 0x8000000000000007ull;  // EFI_DEVICE_ERROR
  unsigned calls = 0;
  // Called after each extension with the PCR's new value; null: none.
  void (*on_extension)(const Tpm_extension& e, const Sha256& pcr_after) = nullptr;
};

}  // namespace host
