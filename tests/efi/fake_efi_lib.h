#pragma once
// Host stand-ins for the gnu-efi library functions the firmware interface
// uses, and a fake system table with a scripted text console.
#include <cstdint>
#include <string>
#include <vector>

#include "efi_headers.h"

namespace fake_efi {

// What the stand-ins saw.
struct Library_log {
  int initialize_calls = 0;
  EFI_HANDLE image_handle = nullptr;
  EFI_SYSTEM_TABLE* system_table = nullptr;
  std::string printed;  // Print output, UTF-16 narrowed to bytes
  std::vector<std::string> lookups;  // first 32-bit word of each GUID asked for, as hex
};
extern Library_log library;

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

// Clears the library log.
void reset_library();

}  // namespace fake_efi
