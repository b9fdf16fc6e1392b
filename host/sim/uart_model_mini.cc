/*
 * Models a mini UART for a polled driver, with a transmitter that is always idle and a receiver
 * that holds one key at a time. A line status read fills the receiver from the keyboard, and a
 * data register read empties it again.
 */
#include "uart_model_mini.h"

#include "keyboard.h"
#include "mini_uart_regs.h"
#include "reg_block.h"

namespace host {
namespace {

class Mini_uart_model final : public Uart_model {
public:
  Mini_uart_model(uint64_t base, unsigned shift, const std::string& keys, bool endless)
      : _regs(base, shift), _keyboard(keys, endless) {}

  uint64_t read(uint64_t addr) override {
    switch (_regs.reg(addr)) {
    case MINI_UART_IO:
      // Only the first read after a fetch reports the key taken; a second read returns the same
      // byte.
      if (_rx_full) {
        _rx_full = false;
        _keyboard.taken();
      }
      return _rx;
    case MINI_UART_LSR:
      // Repeated polls keep the waiting key, so next() is not called again before taken().
      if (!_rx_full) {
        _rx = _keyboard.next();
        _rx_full = true;
      }
      return MINI_UART_LSR_TX_EMPTY | MINI_UART_LSR_TX_IDLE | MINI_UART_LSR_DATA_READY;
    case MINI_UART_STAT:
      // Looks at the receiver without fetching, so polling here for transmit room uses up no
      // input.
      return Tx_idle | (_rx_full ? uint32_t(MINI_UART_STAT_RX_AVAILABLE) : uint32_t(MINI_UART_STAT_RX_IDLE));
    case MINI_UART_IER: return _ier;
    case MINI_UART_LCR: return _lcr;
    case MINI_UART_CNTL: return _cntl;
    case MINI_UART_BAUD: return _baud;
    default: return 0;
    }
  }

  void write(uint64_t addr, uint64_t value) override {
    switch (_regs.reg(addr)) {
    // These four values are only read back; none changes how keys arrive.
    case MINI_UART_IER: _ier = uint32_t(value); break;
    case MINI_UART_LCR: _lcr = uint32_t(value); break;
    case MINI_UART_CNTL: _cntl = uint32_t(value); break;
    case MINI_UART_BAUD: _baud = uint32_t(value); break;
    // A byte stored to the data register changes no state; sends() recognises it from the recorded
    // access.
    default: break;
    }
  }

  bool owns(uint64_t addr) const override { return _regs.owns(addr, MINI_UART_REGS_SIZE); }
  bool sends(const Mmio_access& a) const override { return a.write && a.addr == _regs.addr(MINI_UART_IO); }

private:
  static constexpr uint32_t Tx_idle =
      MINI_UART_STAT_TX_SPACE | MINI_UART_STAT_TX_IDLE | MINI_UART_STAT_TX_EMPTY | MINI_UART_STAT_TX_DONE;
  Reg_block _regs;
  Keyboard _keyboard;
  bool _rx_full = false;
  uint8_t _rx = 0;
  // As the firmware left it: 8-bit words, receiver and transmitter on,
  // 115200 baud from the 250 MHz core clock.
  uint32_t _ier = 0, _lcr = 3, _cntl = MINI_UART_CNTL_RX_ON | MINI_UART_CNTL_TX_ON, _baud = 270;
};

}  // namespace

std::shared_ptr<Uart_model> make_mini_uart_model(uint64_t base, unsigned shift, const std::string& keys,
                                                 bool endless) {
  return std::make_shared<Mini_uart_model>(base, shift, keys, endless);
}

}  // namespace host
