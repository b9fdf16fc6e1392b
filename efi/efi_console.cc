/*
 * Carries console text to the firmware's ConOut and takes keys from its ConIn. char_avail has to
 * read a key to learn whether there is one, so it parks the character in pending, and get_char
 * empties that again.
 */
#include "efi_console.h"

#include "efi_firmware.h"

Efi_console efi_console;

int Efi_console::write(const char* text, unsigned long length, bool) {
  SIMPLE_TEXT_OUTPUT_INTERFACE* out = efi_firmware.system_table->ConOut;
  for (unsigned long i = 0; i < length; ++i) {
    // Through uint8_t first, so that byte 0xE9 becomes 0x00E9 and isn't sign-extended.
    CHAR16 string[2] = {CHAR16(uint8_t(text[i])), 0};
    out->OutputString(out, string);
  }
  return int(length);
}

bool Efi_console::char_avail() {
  if (pending)
    return true;
  SIMPLE_INPUT_INTERFACE* in = efi_firmware.system_table->ConIn;
  for (;;) {
    EFI_INPUT_KEY key;
    if (EFI_ERROR(in->ReadKeyStroke(in, &key))) {
      pending = 0;
      return false;
    }
    // Keys without a character (cursor keys and the like) are dropped.
    if (key.UnicodeChar) {
      pending = key.UnicodeChar;
      return true;
    }
  }
}

int Efi_console::get_char(bool blocking) {
  for (;;) {
    if (char_avail()) {
      int c = pending;
      pending = 0;
      return c;
    }
    if (!blocking)
      return -1;
  }
}
