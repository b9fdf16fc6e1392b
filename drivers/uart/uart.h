#pragma once
// Abstract console device: the board UART and the firmware console.
#include "mmio_regs.h"

class Uart {
public:
  virtual bool start_device(Mmio_regs* regs) = 0;
  virtual ~Uart() {}
  virtual void shutdown() = 0;
  virtual bool change_mode(unsigned mode, unsigned baud) = 0;
  // Character 0..255 (0..65535 for the firmware console), or -1 for none.
  virtual int get_char(bool blocking) = 0;
  virtual bool char_avail() = 0;
  virtual int write(const char* text, unsigned long length, bool blocking) = 0;
  virtual void reserved() = 0;
  virtual bool enable_rx_irq(bool enable) = 0;

  Mmio_regs* regs = nullptr;
};
