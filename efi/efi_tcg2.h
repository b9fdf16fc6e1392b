#pragma once
// The TCG2 protocol of the firmware's TPM (the TCG's EFI protocol for the
// TPM 2.0 family), what the loader uses of it: HashLogExtendEvent, the event
// log in the crypto-agile format, and SubmitCommand for TPM2_PCR_Read.
#include "efi_headers.h"
#include "hw_tpm.h"

#define EFI_TCG2_PROTOCOL_GUID \
  {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}}

constexpr UINT32 Efi_tcg2_event_log_format_tcg_2 = 0x00000002;

#pragma pack(push, 1)
struct Efi_tcg2_event_header {
  UINT32 HeaderSize;  // of this header
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
// The event handed to HashLogExtendEvent; Size counts it all, the event
// data behind the header included.
struct Efi_tcg2_event {
  UINT32 Size;
  Efi_tcg2_event_header Header;
  UINT8 Event[1];
};
#pragma pack(pop)
static_assert(sizeof(Efi_tcg2_event_header) == 14);
static_assert(offsetof(Efi_tcg2_event, Header) == 4);
static_assert(offsetof(Efi_tcg2_event, Event) == 18);

constexpr UINT16 Efi_tcg2_event_header_version = 1;

struct Efi_tcg2_protocol;
typedef EFI_STATUS(EFIAPI* Efi_tcg2_get_event_log)(Efi_tcg2_protocol* self, UINT32 format,
                                                    EFI_PHYSICAL_ADDRESS* location,
                                                    EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);
typedef EFI_STATUS(EFIAPI* Efi_tcg2_hash_log_extend_event)(Efi_tcg2_protocol* self, UINT64 flags,
                                                            EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                                            Efi_tcg2_event* event);
typedef EFI_STATUS(EFIAPI* Efi_tcg2_submit_command)(Efi_tcg2_protocol* self, UINT32 input_size,
                                                     UINT8* input, UINT32 output_size, UINT8* output);

// The protocol's function table in its order; the loader calls three.
struct Efi_tcg2_protocol {
  void* GetCapability;
  Efi_tcg2_get_event_log GetEventLog;
  Efi_tcg2_hash_log_extend_event HashLogExtendEvent;
  Efi_tcg2_submit_command SubmitCommand;
  void* GetActivePcrBanks;
  void* SetActivePcrBanks;
  void* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(Efi_tcg2_protocol, HashLogExtendEvent) == 2 * sizeof(void*));
static_assert(offsetof(Efi_tcg2_protocol, SubmitCommand) == 3 * sizeof(void*));

// The firmware's TCG2 protocol, or null.
Efi_tcg2_protocol* efi_tcg2(EFI_SYSTEM_TABLE* system_table);

// hw::tpm_hash_log_extend and hw::tpm_read_pcr over one protocol instance.
hw::Tpm_result efi_tcg2_hash_log_extend(Efi_tcg2_protocol* tcg2, unsigned pcr, uint32_t event_type,
                                        uint64_t data, uint64_t size, const char* description);
hw::Tpm_result efi_tcg2_read_pcr(Efi_tcg2_protocol* tcg2, unsigned pcr, uint16_t alg);

// The digests of one TCG_PCR_EVENT2 record of the crypto-agile log at
// entry: SHA-256 if it has one, else the first. False if the record does
// not read as one (an algorithm of unknown size, or pcr other than asked).
bool tcg2_event_digest(const uint8_t* entry, unsigned pcr, hw::Tpm_digest* digest);
