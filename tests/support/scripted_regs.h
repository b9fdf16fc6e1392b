#pragma once
// A register block for driver tests that records every access, in order,
// with its register offset and value; reads answer from a per-register
// script first, then a steady value (0 unless set).
#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include "mmio_regs.h"

namespace scripted {

enum class Op { R8, R16, R32, W8, W16, W32 };

// One access, or a run of identical ones.
struct Access {
  Op op;
  unsigned offset;
  uint32_t value;
  unsigned long times = 1;
  bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
  static const char* names[] = {"R8", "R16", "R32", "W8", "W16", "W32"};
  return os << names[int(a.op)] << "(0x" << std::hex << a.offset << ")=0x" << a.value << std::dec
            << " x" << a.times;
}

class Regs final : public Mmio_regs {
public:
  Regs() : Mmio_regs(0, 0) {}

  std::map<unsigned, std::deque<uint32_t>> script;
  std::map<unsigned, uint32_t> steady;
  std::vector<Access> trace;

  uint8_t read8(unsigned o) override { return uint8_t(read(Op::R8, o)); }
  uint16_t read16(unsigned o) override { return uint16_t(read(Op::R16, o)); }
  uint32_t read32(unsigned o) override { return read(Op::R32, o); }
  void write8(unsigned o, uint8_t v) override { note(Op::W8, o, v); }
  void write16(unsigned o, uint16_t v) override { note(Op::W16, o, v); }
  void write32(unsigned o, uint32_t v) override { note(Op::W32, o, v); }

private:
  uint32_t read(Op op, unsigned o) {
    uint32_t v = steady[o];
    auto& q = script[o];
    if (!q.empty()) {
      v = q.front();
      q.pop_front();
    }
    note(op, o, v);
    return v;
  }
  void note(Op op, unsigned o, uint32_t v) {
    if (!trace.empty() && trace.back().op == op && trace.back().offset == o && trace.back().value == v)
      ++trace.back().times;
    else
      trace.push_back({op, o, v});
  }
};

}  // namespace scripted
