#pragma once
// Host half of hw_tpm.h: whoever runs loader code on the host hands it a
// TPM (the simulator's double) or none.
#include "hw_tpm.h"

namespace host {

class Tpm_backend {
public:
  virtual ~Tpm_backend() = default;
  // data: a physical address, as the loader hands it over.
  virtual hw::Tpm_result hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                         const char* description) = 0;
  // data: the loader's own bytes, at a host address.
  virtual hw::Tpm_result hash_log_extend_own(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                             const char* description) = 0;
  virtual hw::Tpm_result read_pcr(unsigned pcr, uint16_t alg) = 0;
};

// Null (the default): there is no TPM, as without the TCG2 protocol.
void set_tpm_backend(Tpm_backend* backend);

}  // namespace host
