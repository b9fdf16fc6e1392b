/*
 * Gives UART drivers one interface to a register block, whatever the spacing of its registers.
 * Accesses are virtual, so a subclass can replace them.
 */
#pragma once
// Register access for a memory-mapped device block: offset << shift + base.
#include "types.h"

class Mmio_regs {
public:
  Mmio_regs(uint64_t base, uint8_t shift) : base(base), shift(shift) {}

  virtual uint8_t read8(unsigned offset);
  virtual uint16_t read16(unsigned offset);
  virtual uint32_t read32(unsigned offset);
  virtual void write8(unsigned offset, uint8_t value);
  virtual void write16(unsigned offset, uint16_t value);
  virtual void write32(unsigned offset, uint32_t value);
  virtual uint64_t addr(unsigned offset);
  // Does nothing unless a subclass overrides it.
  virtual void delay() {}
  virtual ~Mmio_regs() {}

  uint64_t base;
  uint8_t shift;
};
