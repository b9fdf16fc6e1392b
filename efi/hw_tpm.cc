// Target half of hw_tpm.h: the TCG2 protocol of the firmware that started
// the loader.
#include "efi_firmware.h"
#include "efi_tcg2.h"
#include "phys.h"

// Looks up the firmware's TCG2 protocol anew for every request, keeping no pointer here, and
// passes the work on to the efi_tcg2 functions.
bool hw::tpm_present() { return efi_tcg2(efi_firmware.system_table) != nullptr; }

hw::Tpm_result hw::tpm_hash_log_extend(unsigned pcr, uint32_t event_type, uint64_t data, uint64_t size,
                                       const char* description) {
  Efi_tcg2_protocol* tcg2 = efi_tcg2(efi_firmware.system_table);
  // Without the protocol nothing is hashed or logged, and the caller learns it only from Absent.
  if (!tcg2)
    return {Tpm_result::Absent, 0, {}};
  return efi_tcg2_hash_log_extend(tcg2, pcr, event_type, data, size, description);
}

hw::Tpm_result hw::tpm_hash_log_extend_own(unsigned pcr, uint32_t event_type, const void* data, uint64_t size,
                                           const char* description) {
  // HashLogExtendEvent takes a physical address, so the loader's own pointer is converted first;
  // data already known by physical address goes straight to tpm_hash_log_extend.
  return tpm_hash_log_extend(pcr, event_type, loader_to_phys(data), size, description);
}

hw::Tpm_result hw::tpm_read_pcr(unsigned pcr, uint16_t alg) {
  Efi_tcg2_protocol* tcg2 = efi_tcg2(efi_firmware.system_table);
  if (!tcg2)
    return {Tpm_result::Absent, 0, {}};
  return efi_tcg2_read_pcr(tcg2, pcr, alg);
}
