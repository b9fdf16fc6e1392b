/*
 * Turns each register access into one hw MMIO access of the same width, with addr() as the one
 * place where an offset becomes an address.
 */
#include "mmio_regs.h"

#include "hw.h"

// Widened before the shift so that no high bits are lost; offset 0x18 with shift 2 gives base +
// 0x60.
uint64_t Mmio_regs::addr(unsigned offset) { return base + (uint64_t(offset) << shift); }

uint8_t Mmio_regs::read8(unsigned offset) { return hw::mmio_read8(addr(offset)); }
uint16_t Mmio_regs::read16(unsigned offset) { return hw::mmio_read16(addr(offset)); }
uint32_t Mmio_regs::read32(unsigned offset) { return hw::mmio_read32(addr(offset)); }
void Mmio_regs::write8(unsigned offset, uint8_t value) { hw::mmio_write8(addr(offset), value); }
void Mmio_regs::write16(unsigned offset, uint16_t value) { hw::mmio_write16(addr(offset), value); }
void Mmio_regs::write32(unsigned offset, uint32_t value) { hw::mmio_write32(addr(offset), value); }
