#pragma once
// Console device on the firmware's text console (ConOut / ConIn of the
// system table in efi_firmware). Used only until the board UART takes over.
#include "types.h"
#include "uart.h"

class Efi_console : public Uart {
public:
  ~Efi_console() override {}
  int get_char(bool blocking) override;
  bool char_avail() override;
  // One OutputString call per byte; the byte becomes the UTF-16 character.
  int write(const char* text, unsigned long length, bool blocking) override;

  uint16_t pending = 0;  // character read from the firmware, not handed out yet
};

extern Efi_console efi_console;
