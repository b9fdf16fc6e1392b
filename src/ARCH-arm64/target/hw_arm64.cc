// AArch64 half of the hardware layer: single-width device accesses, system
// register reads, the kernel call and the endless stop.
#include "hw.h"
#include "phys.h"

namespace hw {

uint8_t mmio_read8(uint64_t addr) {
  uint32_t v;
  asm volatile("ldrb %w0, [%1]" : "=r"(v) : "r"(addr) : "memory");
  return uint8_t(v);
}

uint16_t mmio_read16(uint64_t addr) {
  uint32_t v;
  asm volatile("ldrh %w0, [%1]" : "=r"(v) : "r"(addr) : "memory");
  return uint16_t(v);
}

uint32_t mmio_read32(uint64_t addr) {
  uint32_t v;
  asm volatile("ldr %w0, [%1]" : "=r"(v) : "r"(addr) : "memory");
  return v;
}

uint64_t mmio_read64(uint64_t addr) {
  uint64_t v;
  asm volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr) : "memory");
  return v;
}

void mmio_write8(uint64_t addr, uint8_t value) {
  asm volatile("strb %w0, [%1]" : : "r"(uint32_t(value)), "r"(addr) : "memory");
}

void mmio_write16(uint64_t addr, uint16_t value) {
  asm volatile("strh %w0, [%1]" : : "r"(uint32_t(value)), "r"(addr) : "memory");
}

void mmio_write32(uint64_t addr, uint32_t value) {
  asm volatile("str %w0, [%1]" : : "r"(value), "r"(addr) : "memory");
}

void mmio_write64(uint64_t addr, uint64_t value) {
  asm volatile("str %0, [%1]" : : "r"(value), "r"(addr) : "memory");
}

// Generic encodings (op0 3, op1 0, CRn 0, CRm, op2), so that every register
// reads the same way whether or not the assembler knows its name.
#define READ_SYSREG(encoding)                        \
  ({                                                 \
    uint64_t v_;                                     \
    asm volatile("mrs %0, " encoding : "=r"(v_));    \
    v_;                                              \
  })

// Each register by its encoding from the table of identification registers.
#define READ_ID_REG(field, op0, op1, crn, crm, op2, offset) \
  case Id_reg::field: return READ_SYSREG("S" #op0 "_" #op1 "_C" #crn "_C" #crm "_" #op2);

uint64_t read_id_reg(Id_reg reg) {
  switch (reg) {
  UQ_KIP_ID_SLOTS(READ_ID_REG, UQ_KIP_ID_SKIP)
  case Id_reg::Count: break;
  }
  return 0;
}

uint64_t current_el() {
  uint64_t v;
  asm volatile("mrs %0, CurrentEL" : "=r"(v));
  return v;
}

uint64_t mask_interrupts() {
  uint64_t daif;
  asm volatile("mrs %0, daif\n\tmsr daifset, #2" : "=r"(daif) : : "memory");
  return daif;
}

void restore_interrupts(uint64_t saved) { asm volatile("msr daif, %0" : : "r"(saved) : "memory"); }

uint64_t firmware_call(Conduit conduit, uint32_t function) {
  register uint64_t x0 asm("x0") = function;
  register uint64_t x1 asm("x1") = 0;
  register uint64_t x2 asm("x2") = 0;
  register uint64_t x3 asm("x3") = 0;
  // SMC calling convention 1.0: x4 to x17 may come back changed.
  if (conduit == Conduit::Hvc)
    asm volatile("hvc #0"
                 : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3)
                 :
                 : "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17",
                   "memory");
  else
    asm volatile("smc #0"
                 : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3)
                 :
                 : "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17",
                   "memory");
  return x0;
}

void call_kernel(uint64_t entry) {
  // A plain call through a register: blr, nothing prepared for the kernel.
  reinterpret_cast<void (*)()>(phys_to_virt(entry))();
}

void halt() {
  for (;;)
    asm volatile("wfe" ::: "memory");
}

}  // namespace hw
