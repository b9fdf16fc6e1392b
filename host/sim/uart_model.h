#pragma once
// The console UART of a simulated board as far as a polled driver sees it:
// what its registers read, what stores do, which stores send a byte. A
// status read while no byte is in flight is the driver asking for input: a
// key when one is left, else '\r' (endless) or the end of the run
// (End::Key_wait). The line runs infinitely fast.
#include <cstdint>
#include <memory>
#include <string>

#include "board/board.h"
#include "isolate.h"

namespace host {

class Uart_model {
public:
  virtual ~Uart_model() = default;
  virtual uint64_t read(uint64_t addr) = 0;
  virtual void write(uint64_t addr, uint64_t value) = 0;
  // Whether addr is one of the UART's registers.
  virtual bool owns(uint64_t addr) const = 0;
  // Whether a recorded access sends a byte (its value's low byte).
  virtual bool sends(const Mmio_access& a) const = 0;
};

// The board's console model with its registers at base, their offsets
// shifted left by shift.
std::shared_ptr<Uart_model> make_uart_model(Console_kind kind, uint64_t base, unsigned shift,
                                            const std::string& keys, bool endless);

}  // namespace host
