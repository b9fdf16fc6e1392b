#pragma once
// A fake system table with a scripted text console and configuration tables
// for the firmware interface's host tests.
#include <cstdint>
#include <string>
#include <vector>

#include "efi_headers.h"

namespace fake_efi {

struct Key_answer {
  EFI_STATUS status;
  uint16_t scan_code;
  uint16_t unicode_char;
};

// A system table whose ConOut records every OutputString call and whose
// ConIn answers ReadKeyStroke from a script (then EFI_NOT_READY).
class Firmware {
public:
  Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;
  ~Firmware();

  void add_table(EFI_GUID guid, void* table);

  EFI_SYSTEM_TABLE system_table{};
  std::vector<std::u16string> output_strings;  // one entry per call
  std::vector<Key_answer> keys;
  size_t next_key = 0;
  int read_calls = 0;

private:
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  SIMPLE_INPUT_INTERFACE con_in{};
  std::vector<EFI_CONFIGURATION_TABLE> tables;
};

}  // namespace fake_efi
