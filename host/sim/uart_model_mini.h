#pragma once
// The simulated board's mini UART: the extra status register always has
// room in the transmit FIFO; a line status read asks for input, and a key
// stays received until the data register is read.
#include <cstdint>
#include <memory>
#include <string>

#include "uart_model.h"

namespace host {

std::shared_ptr<Uart_model> make_mini_uart_model(uint64_t base, unsigned shift, const std::string& keys,
                                                 bool endless);

}  // namespace host
