#pragma once
// What a simulated boot leaves for the one who ran it: fixed records, which
// the boot's child process writes into memory it shares with the parent and
// the parent takes as they are. Texts (region names, command lines, the
// kernel's reports) lie in one text area; a record names its piece of it.
#include <cstddef>
#include <cstdint>

#include "kickstage/boot_protocol.h"

namespace host {

// Bytes [offset, offset + length) of the text area.
struct Text_ref {
  uint32_t offset;
  uint32_t length;
};

// An entry of the list "RAM" or "regions".
struct Region_record {
  uint64_t begin;
  uint64_t end;  // inclusive
  uint32_t type;  // Region::Type
  uint32_t sub_type;
  Text_ref name;
};

// A record of the module info block.
struct Module_record {
  uint64_t flags;
  uint64_t start;
  uint64_t end;  // exclusive
  Text_ref cmdline;
};

// A node's kernel info page and kernel options record as the kernel finds
// them at its entry, where they lie, and what the kernel reported of them.
struct Node_record {
  uint64_t kip_address;      // physical
  uint64_t options_address;  // physical
  uint8_t kip[UQ_KIP_PAGE_SIZE];
  uint8_t options[UQ_KOPT_SIZE];
  Text_ref report;  // empty without a kernel report
};

// The first byte of the firmware's memory found changed at the kernel entry.
struct Firmware_write_record {
  uint64_t address;
  uint32_t type;  // the firmware's memory type there
};

// An extension of a PCR by the TPM double, and the PCR's value after it.
struct Tpm_event_record {
  uint32_t pcr;
  uint32_t event_type;
  uint8_t digest[32];     // SHA-256 of the event's data
  uint8_t pcr_after[32];
  Text_ref description;
};

}  // namespace host
