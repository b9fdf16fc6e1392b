/*
 * Forwards the loader's TPM calls to the backend last set, or reports Absent while there is none;
 * the backend is not owned and must outlive its use.
 */
#include "hw_host_tpm.h"

namespace {
host::Tpm_backend* tpm;
}

void host::set_tpm_backend(Tpm_backend* backend) { tpm = backend; }

bool hw::tpm_present() { return tpm != nullptr; }

hw::Tpm_result hw::tpm_hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                       const char* description) {
  // Callers may skip tpm_present: without a TPM they get an Absent result, not a null dereference.
  if (!tpm)
    return {Tpm_result::Absent, 0, {}};
  return tpm->hash_log_extend(pcr, event_type, data, size, description);
}

hw::Tpm_result hw::tpm_hash_log_extend_own(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                           const char* description) {
  if (!tpm)
    return {Tpm_result::Absent, 0, {}};
  return tpm->hash_log_extend_own(pcr, event_type, data, size, description);
}

hw::Tpm_result hw::tpm_read_pcr(unsigned pcr, uint16_t alg) {
  if (!tpm)
    return {Tpm_result::Absent, 0, {}};
  return tpm->read_pcr(pcr, alg);
}
