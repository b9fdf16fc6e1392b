#include "fake_efi_lib.h"

#include <cstdio>
#include <cstring>

namespace fake_efi {

Library_log library;

namespace {
// The one fake firmware in use: the protocols hand no context of their own.
Firmware* current;

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16* string) {
  std::u16string text;
  for (const CHAR16* p = string; *p; ++p)
    text.push_back(char16_t(*p));
  current->output_strings.push_back(text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE*, EFI_INPUT_KEY* key) {
  Firmware* fw = current;
  ++fw->read_calls;
  if (fw->next_key >= fw->keys.size())
    return EFI_NOT_READY;
  const Key_answer& answer = fw->keys[fw->next_key++];
  if (!EFI_ERROR(answer.status)) {
    key->ScanCode = answer.scan_code;
    key->UnicodeChar = answer.unicode_char;
  }
  return answer.status;
}
}  // namespace

Firmware::Firmware() {
  current = this;
  con_out.OutputString = output_string;
  con_in.ReadKeyStroke = read_key_stroke;
  system_table.ConOut = &con_out;
  system_table.ConIn = &con_in;
}

Firmware::~Firmware() {
  if (current == this)
    current = nullptr;
}

void Firmware::add_table(EFI_GUID guid, void* table) {
  tables.push_back({guid, table});
  system_table.NumberOfTableEntries = tables.size();
  system_table.ConfigurationTable = tables.data();
}

void reset_library() { library = Library_log{}; }

}  // namespace fake_efi

using fake_efi::library;

// gnu-efi records the handle and the table for its own later use.
extern "C" VOID InitializeLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  ++library.initialize_calls;
  library.image_handle = image_handle;
  library.system_table = system_table;
}

// The loader prints plain texts only: no conversions are interpreted.
extern "C" UINTN Print(const CHAR16* format, ...) {
  UINTN n = 0;
  for (const CHAR16* p = format; *p; ++p, ++n)
    library.printed.push_back(char(*p));
  return n;
}

// Searches the configuration table of the system table given to
// InitializeLib, as gnu-efi does; *table is written only on success.
extern "C" EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID* guid, VOID** table) {
  char word[16];
  snprintf(word, sizeof word, "%08X", unsigned(guid->Data1));
  library.lookups.push_back(word);
  EFI_SYSTEM_TABLE* st = library.system_table;
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i) {
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof *guid) == 0) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
