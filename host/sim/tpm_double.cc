/*
 * Plays a TPM in software: hashes event data with OpenSSL, folds the digests into PCR values and
 * logs each extension. hash_log_extend turns a physical address into a host pointer and leaves the
 * work to extend. Extensions and PCR reads share one call counter, by which a chosen call can be
 * made to fail.
 */
#include "tpm_double.h"

#include <openssl/evp.h>

#include <cstring>

#include "phys.h"

namespace host {

namespace {

// A bank's hash of data, and a PCR of that bank extended: hash(pcr || digest).
template <typename Digest>
Digest hash_in(const EVP_MD* md, const void* data, size_t size) {
  // EVP_Digest gets no buffer size, so Digest must hold md's whole output: 32 bytes for SHA-256,
  // 20 for SHA-1.
  Digest d;
  EVP_Digest(data, size, d.data(), nullptr, md, nullptr);
  return d;
}

template <typename Digest>
Digest extended(const EVP_MD* md, const Digest& pcr, const Digest& digest) {
  // Old value first, then the digest: 64 bytes for SHA-256, 40 for SHA-1.
  uint8_t both[2 * sizeof(Digest)];
  memcpy(both, pcr.data(), pcr.size());
  memcpy(both + pcr.size(), digest.data(), digest.size());
  return hash_in<Digest>(md, both, sizeof both);
}

}  // namespace

Sha256 sha256(const void* data, size_t size) { return hash_in<Sha256>(EVP_sha256(), data, size); }
Sha256 pcr_extend(const Sha256& pcr, const Sha256& digest) { return extended(EVP_sha256(), pcr, digest); }
Sha1 sha1(const void* data, size_t size) { return hash_in<Sha1>(EVP_sha1(), data, size); }
Sha1 pcr_extend(const Sha1& pcr, const Sha1& digest) { return extended(EVP_sha1(), pcr, digest); }

namespace {

template <size_t N>
hw::Tpm_result ok(uint16_t alg, const std::array<uint8_t, N>& d) {
  hw::Tpm_result r = {hw::Tpm_result::Ok, 0, {}};
  r.digest.alg = alg;
  r.digest.size = uint16_t(N);
  memcpy(r.digest.bytes, d.data(), N);
  return r;
}

}  // namespace

hw::Tpm_result Tpm_double::hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                           const char* description) {
  return extend(pcr, event_type, phys_to<const void>(data), size, description);
}

hw::Tpm_result Tpm_double::extend(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                  const char* description) {
  // The counter moves even when the call fails, so later calls can succeed. Returning here leaves
  // the PCRs and the log untouched.
  if (calls++ == fail_call || pcr >= Pcr_count)
    return {hw::Tpm_result::Failed, fail_status, {}};
  Sha256 digest = sha256(data, size);
  Sha1 digest1 = sha1(data, size);
  // Both banks are extended whichever are active; the bank flags only select what is answered.
  pcrs[pcr] = pcr_extend(pcrs[pcr], digest);
  sha1_pcrs[pcr] = pcr_extend(sha1_pcrs[pcr], digest1);
  extensions.push_back({pcr, event_type, description, digest, digest1});
  // Called last, so the hook gets the PCR's value after this extension.
  if (on_extension)
    on_extension(extensions.back(), pcrs[pcr]);
  return sha256_bank ? ok(hw::Tpm_alg_sha256, digest) : ok(hw::Tpm_alg_sha1, digest1);
}

hw::Tpm_result Tpm_double::read_pcr(unsigned pcr, uint16_t alg) {
  if (calls++ == fail_call || pcr >= Pcr_count)
    return {hw::Tpm_result::Failed, fail_status, {}};
  if (alg == hw::Tpm_alg_sha256 && sha256_bank)
    return ok(alg, pcrs[pcr]);
  if (alg == hw::Tpm_alg_sha1 && sha1_bank)
    return ok(alg, sha1_pcrs[pcr]);
  return {hw::Tpm_result::No_digest, 0, {}};  // no such bank: the TPM's answer holds no digest
}

}  // namespace host
