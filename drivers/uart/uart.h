#pragma once
// Abstract console device: the board UART and the firmware console.
#include "mmio_regs.h"

class Uart {
public:
  // Devices without registers to program (the firmware console, test
  // stand-ins) keep the defaults of the operations the loader never needs.
  virtual bool start_device(Mmio_regs* regs) {
    (void)regs;
    return true;
  }
  virtual ~Uart() {}
  virtual void shutdown() {}
  virtual bool change_mode(unsigned mode, unsigned baud) {
    (void)mode;
    (void)baud;
    return true;
  }
  // Character 0..255 (0..65535 for the firmware console), or -1 for none.
  virtual int get_char(bool blocking) = 0;
  virtual bool char_avail() = 0;
  virtual int write(const char* text, unsigned long length, bool blocking) = 0;
  virtual void reserved() {}
  virtual bool enable_rx_irq(bool enable) {
    (void)enable;
    return false;
  }

  Mmio_regs* regs = nullptr;
};
