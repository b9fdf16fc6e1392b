/*
 * Models a TPM's PCRs in memory with real SHA-256, so a test can recompute the values the loader
 * should reach. Extending and reading share one call counter, from which fail_call picks the call
 * to refuse.
 */
#include "tpm_double.h"

#include <openssl/sha.h>

#include <cstring>

#include "phys.h"

namespace host {

Sha256 sha256(const void* data, size_t size) {
  Sha256 d;
  SHA256(static_cast<const unsigned char*>(data), size, d.data());
  return d;
}

// The old value goes first, so the result depends on the order of extensions.
Sha256 pcr_extend(const Sha256& pcr, const Sha256& digest) {
  uint8_t both[64];
  memcpy(both, pcr.data(), 32);
  memcpy(both + 32, digest.data(), 32);
  return sha256(both, sizeof both);
}

namespace {

hw::Tpm_result ok(const Sha256& d) {
  hw::Tpm_result r = {hw::Tpm_result::Ok, 0, {}};
  r.digest.alg = hw::Tpm_alg_sha256;
  r.digest.size = 32;
  memcpy(r.digest.bytes, d.data(), 32);
  return r;
}

}  // namespace

hw::Tpm_result Tpm_double::hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                           const char* description) {
  return extend(pcr, event_type, phys_to<const void>(data), size, description);
}

hw::Tpm_result Tpm_double::extend(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                  const char* description) {
  // Refused calls count too: with calls and fail_call both 2, this call fails and calls becomes 3.
  // PCRs and the extension list stay unchanged.
  if (calls++ == fail_call || pcr >= Pcr_count)
    return {hw::Tpm_result::Failed, fail_status, {}};
  Sha256 digest = sha256(data, size);
  pcrs[pcr] = pcr_extend(pcrs[pcr], digest);
  extensions.push_back({pcr, event_type, description, digest});
  // Runs after the update, so the hook gets the PCR's new value.
  if (on_extension)
    on_extension(extensions.back(), pcrs[pcr]);
  return ok(digest);
}

hw::Tpm_result Tpm_double::read_pcr(unsigned pcr) {
  if (calls++ == fail_call || pcr >= Pcr_count)
    return {hw::Tpm_result::Failed, fail_status, {}};
  return ok(pcrs[pcr]);
}

}  // namespace host
