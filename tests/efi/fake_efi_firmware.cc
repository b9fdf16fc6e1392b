/*
 * Plays the firmware's text console for host tests. Calls through system_table's ConOut and ConIn
 * land in two callbacks, which record output and serve scripted keys. They find their Firmware
 * through the shared current pointer set by the constructor, so one must be alive during any
 * console call, and a newer one takes over.
 */
#include "fake_efi_firmware.h"

namespace fake_efi {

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
  // A newer Firmware may have taken over; its pointer must survive this one's end.
  if (current == this)
    current = nullptr;
}

void Firmware::add_table(EFI_GUID guid, void* table) {
  tables.push_back({guid, table});
  // push_back may move the array, so its address is published again along with the count.
  system_table.NumberOfTableEntries = tables.size();
  system_table.ConfigurationTable = tables.data();
}

}  // namespace fake_efi
