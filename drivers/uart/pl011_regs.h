#pragma once
// The PL011 UART's registers as far as a polled driver uses them: the
// loader's driver and the simulator's model of it.
#include <stdint.h>

namespace pl011 {
enum Reg : unsigned {
  Dr = 0x00,  // data: a store sends a byte, a load takes the received one
  Fr = 0x18,  // flags
  Cr = 0x30,  // control
};
enum : uint32_t {
  Fr_busy = 1u << 3,
  Fr_rxfe = 1u << 4,  // receive FIFO empty
  Fr_txff = 1u << 5,  // transmit FIFO full
};
inline constexpr uint64_t Block_size = 0x1000;
}  // namespace pl011
