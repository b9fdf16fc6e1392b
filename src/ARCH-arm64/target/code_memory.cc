// Preparing loaded programs for execution under the firmware's MMU set-up.
#include "hw.h"
#include "phys.h"

namespace {

constexpr uint64_t Desc_valid = 1ull << 0;
constexpr uint64_t Desc_table = 1ull << 1;    // at levels 0-2; at level 3 a page
constexpr uint64_t Desc_pxn = 1ull << 53;     // RES0 in the EL2 regime
constexpr uint64_t Desc_uxn = 1ull << 54;     // XN in the EL2 regime
constexpr uint64_t Table_pxn = 1ull << 59;
constexpr uint64_t Table_uxn = 1ull << 60;    // XNTable in the EL2 regime
constexpr uint64_t Address_bits = 0x0000fffffffff000ull;

struct Regime {
  bool el2;
  uint64_t sctlr, tcr, ttbr0;
};

Regime current_regime() {
  Regime r{};
  r.el2 = ((hw::current_el() >> 2) & 3) >= 2;
  if (r.el2) {
    asm volatile("mrs %0, sctlr_el2" : "=r"(r.sctlr));
    asm volatile("mrs %0, tcr_el2" : "=r"(r.tcr));
    asm volatile("mrs %0, ttbr0_el2" : "=r"(r.ttbr0));
  } else {
    asm volatile("mrs %0, sctlr_el1" : "=r"(r.sctlr));
    asm volatile("mrs %0, tcr_el1" : "=r"(r.tcr));
    asm volatile("mrs %0, ttbr0_el1" : "=r"(r.ttbr0));
  }
  return r;
}

unsigned line_size(unsigned shift) {
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  return 4u << ((ctr >> shift) & 0xf);
}

// Copied code sits in the data cache; push it to the point of unification
// and drop stale instructions.
void sync_instruction_cache(uint64_t begin, uint64_t last) {
  uint64_t step = line_size(16);
  for (uint64_t a = begin & ~(step - 1); a <= last && a >= (begin & ~(step - 1)); a += step)
    asm volatile("dc cvau, %0" : : "r"(a) : "memory");
  asm volatile("dsb ish\n\tic iallu\n\tdsb ish\n\tisb" : : : "memory");
}

// Clears the execute-never bits on the way to, and in, the descriptor that
// maps va. Returns the first address behind that mapping (0 at the top).
uint64_t allow_execution(const Regime& r, uint64_t va) {
  unsigned va_bits = 64 - unsigned(r.tcr & 0x3f);
  int level = va_bits > 39 ? 0 : va_bits > 30 ? 1 : va_bits > 21 ? 2 : 3;
  uint64_t* table = phys_to<uint64_t>(r.ttbr0 & Address_bits);
  for (;; ++level) {
    unsigned shift = 39 - 9 * unsigned(level);
    uint64_t* desc = &table[(va >> shift) & 0x1ff];
    uint64_t next = ((va >> shift) + 1) << shift;
    uint64_t d = *desc;
    if (!(d & Desc_valid))
      return next;
    bool is_table = level < 3 && (d & Desc_table);
    if (!is_table) {
      *desc = d & ~(Desc_pxn | Desc_uxn);
      return next;
    }
    if (d & (Table_pxn | Table_uxn))
      *desc = d & ~(Table_pxn | Table_uxn);
    table = phys_to<uint64_t>(d & Address_bits);
  }
}

}  // namespace

namespace hw {

void prepare_code(uint64_t begin, uint64_t last) {
  Regime r = current_regime();
  bool mmu_on = r.sctlr & 1;
  bool granule_4k = ((r.tcr >> 14) & 3) == 0;
  if (mmu_on && granule_4k) {
    for (uint64_t va = begin; va && va <= last;)
      va = allow_execution(r, va);
    asm volatile("dsb ishst" : : : "memory");
    if (r.el2)
      asm volatile("tlbi alle2\n\tdsb ish\n\tisb" : : : "memory");
    else
      asm volatile("tlbi vmalle1\n\tdsb ish\n\tisb" : : : "memory");
  }
  sync_instruction_cache(begin, last);
}

}  // namespace hw
