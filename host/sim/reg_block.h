#pragma once
// A simulated device's block of registers at base, register offsets
// shifted left by shift (the drivers' Mmio_regs rule).
#include <cstdint>

namespace host {

class Reg_block {
public:
  Reg_block(uint64_t base, unsigned shift) : _base(base), _shift(shift) {}
  uint64_t addr(uint64_t offset) const { return _base + (offset << _shift); }
  // The register offset addr stands for; one no register has otherwise.
  uint64_t reg(uint64_t addr) const {
    uint64_t d = addr - _base;
    return d & ((uint64_t(1) << _shift) - 1) ? ~uint64_t(0) : d >> _shift;
  }
  bool owns(uint64_t addr, uint64_t block_size) const {
    return addr >= _base && addr - _base < (block_size << _shift);
  }

private:
  uint64_t _base;
  unsigned _shift;
};

}  // namespace host
