/*
 * Measures data into a TPM PCR through the firmware's TCG2 protocol and reads PCR values back. The
 * protocol pointer found by efi_tcg2 is passed to the other two operations. Extending builds an
 * event in a static buffer, has the firmware hash and log it, then takes the digest from the log's
 * last record; reading a PCR marshals a raw TPM command instead. Both report a failed call with
 * its status, and a missing digest as a separate result.
 */
#include "efi_tcg2.h"

#include <string.h>

#include "byte_order.h"
#include "phys.h"

namespace {

// Event data is the description text; the event record is built here.
alignas(8) uint8_t event_buffer[sizeof(Efi_tcg2_event) + 512];

// Digest length in bytes, or 0 for an algorithm not listed, which callers treat as unusable.
unsigned digest_size(uint16_t alg) {
  switch (alg) {
  case hw::Tpm_alg_sha1: return 20;
  case hw::Tpm_alg_sha256:
  case hw::Tpm_alg_sm3_256: return 32;
  case hw::Tpm_alg_sha384: return 48;
  case hw::Tpm_alg_sha512: return 64;
  default: return 0;
  }
}

uint16_t load_le16(const uint8_t* p) { return uint16_t(load_le(p, 2)); }
// TPM commands and responses are big-endian, while the event log is little-endian; hence both
// kinds of loader.
uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void store_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void store_be32(uint8_t* p, uint32_t v) {
  store_be16(p, uint16_t(v >> 16));
  store_be16(p + 2, uint16_t(v));
}

hw::Tpm_result failed(EFI_STATUS status) { return {hw::Tpm_result::Failed, uint64_t(status), {}}; }

// TPM2_PCR_Read of one PCR of one bank; the response holds a digest of the
// bank's size behind these bytes.
constexpr unsigned Pcr_read_command_size = 20;
// 10 bytes of header, 4 of update counter, 10 of selection, 4 of digest count and 2 of digest
// size.
constexpr unsigned Pcr_read_response_head = 30;
constexpr uint16_t Tpm_st_no_sessions = 0x8001;
constexpr uint32_t Tpm_cc_pcr_read = 0x0000017e;

}  // namespace

Efi_tcg2_protocol* efi_tcg2(EFI_SYSTEM_TABLE* system_table) {
  EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
  void* protocol = nullptr;
  if (EFI_ERROR(system_table->BootServices->LocateProtocol(&guid, nullptr, &protocol)))
    return nullptr;
  return static_cast<Efi_tcg2_protocol*>(protocol);
}

// A record holds the PCR index at 0, the event type at 4, the digest count at 8 and the digests
// from 12. SHA-256 is preferred; otherwise the first digest is kept.
bool tcg2_event_digest(const uint8_t* entry, unsigned pcr, hw::Tpm_digest* digest) {
  if (load_le32(entry) != pcr)
    return false;
  uint32_t count = load_le32(entry + 8);
  const uint8_t* p = entry + 12;
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t alg = load_le16(p);
    unsigned size = digest_size(alg);
    // Without a known size the next digest can't be located, so the walk ends with what it has.
    if (!size)
      return found;
    if (!found || alg == hw::Tpm_alg_sha256) {
      digest->alg = alg;
      digest->size = uint16_t(size);
      memcpy(digest->bytes, p + 2, size);
      found = true;
    }
    // With SHA-1 first, the next digest starts at 12 + 2 + 20 = 34.
    p += 2 + size;
  }
  return found;
}

hw::Tpm_result efi_tcg2_hash_log_extend(Efi_tcg2_protocol* tcg2, unsigned pcr, uint32_t event_type,
                                        uint64_t data, uint64_t size, const char* description) {
  size_t text = strlen(description);
  // Longer descriptions are cut to fit; Size carries the length, so no terminator is stored.
  if (text > sizeof event_buffer - offsetof(Efi_tcg2_event, Event))
    text = sizeof event_buffer - offsetof(Efi_tcg2_event, Event);
  auto* event = reinterpret_cast<Efi_tcg2_event*>(event_buffer);
  event->Size = UINT32(offsetof(Efi_tcg2_event, Event) + text);
  event->Header.HeaderSize = sizeof(Efi_tcg2_event_header);
  event->Header.HeaderVersion = Efi_tcg2_event_header_version;
  event->Header.PCRIndex = pcr;
  event->Header.EventType = event_type;
  memcpy(event->Event, description, text);
  EFI_STATUS status = tcg2->HashLogExtendEvent(tcg2, 0, data, size, event);
  if (EFI_ERROR(status))
    return failed(status);

  // The digest as the firmware logged it: the log's last record is this event.
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  status = tcg2->GetEventLog(tcg2, Efi_tcg2_event_log_format_tcg_2, &location, &last, &truncated);
  if (EFI_ERROR(status))
    return failed(status);
  hw::Tpm_result r = {hw::Tpm_result::No_digest, 0, {}};
  // A truncated log may lack this event, so its last record isn't used.
  if (last && !truncated && tcg2_event_digest(phys_to<const uint8_t>(last), pcr, &r.digest))
    r.status = hw::Tpm_result::Ok;
  return r;
}

hw::Tpm_result efi_tcg2_read_pcr(Efi_tcg2_protocol* tcg2, unsigned pcr, uint16_t alg) {
  uint8_t command[Pcr_read_command_size] = {};
  store_be16(command, Tpm_st_no_sessions);
  store_be32(command + 2, Pcr_read_command_size);
  store_be32(command + 6, Tpm_cc_pcr_read);
  store_be32(command + 10, 1);  // one selection
  store_be16(command + 14, alg);
  command[16] = 3;  // bytes of the PCR bit map
  // pcr must be below 24 to stay within the three map bytes; PCR 10 sets bit 2 of command[18].
  command[17 + pcr / 8] = uint8_t(1u << (pcr % 8));
  uint8_t response[Pcr_read_response_head + 2 * hw::Tpm_digest_max] = {};
  EFI_STATUS status = tcg2->SubmitCommand(tcg2, sizeof command, command, sizeof response, response);
  if (EFI_ERROR(status))
    return failed(status);
  // The TPM's own response code stands in for the firmware status.
  uint32_t rc = load_be32(response + 6);
  if (rc != 0)
    return {hw::Tpm_result::Failed, rc, {}};
  // Header, update counter, the selection echoed, then one digest (none
  // when the TPM has no such bank).
  const uint8_t* digests = response + 10 + 4 + 10;
  unsigned size = digest_size(alg);
  // The response must be long enough, 30 + 32 = 62 bytes for SHA-256, and hold exactly one digest
  // of the expected size before it is copied.
  if (!size || load_be32(response + 2) < Pcr_read_response_head + size || load_be32(digests) != 1 ||
      load_be16(digests + 4) != size)
    return {hw::Tpm_result::No_digest, 0, {}};
  hw::Tpm_result r = {hw::Tpm_result::Ok, 0, {}};
  r.digest.alg = alg;
  r.digest.size = uint16_t(size);
  memcpy(r.digest.bytes, digests + 6, size);
  return r;
}
