#include "uart_model.h"

#include "keyboard.h"
#include "linflex_regs.h"
#include "pl011_regs.h"
#include "reg_block.h"
#include "uart_model_mini.h"

namespace host {
namespace {

// The LINFlexD in UART mode: init mode after an INIT request, a completed
// transmission right after each byte, a received byte whenever the keyboard
// has one.
class Linflex_model final : public Uart_model {

public:
  Linflex_model(uint64_t base, unsigned shift, const std::string& keys, bool endless)
      : _regs(base, shift), _keyboard(keys, endless) {}

  uint64_t read(uint64_t addr) override {
    switch (_regs.reg(addr)) {
    case LINFLEX_LINCR1: return _lincr1;
    case LINFLEX_LINIER: return _linier;
    case LINFLEX_LINSR: return (_lincr1 & LINFLEX_LINCR1_INIT) ? LINFLEX_LINSR_STATE_INIT : LINFLEX_LINSR_STATE_IDLE;
    case LINFLEX_UARTCR: return _uartcr;
    case LINFLEX_UARTSR: return status();
    case LINFLEX_BDRM: return _rx;
    default: return 0;
    }
  }

  void write(uint64_t addr, uint64_t value) override {
    switch (_regs.reg(addr)) {
    case LINFLEX_LINCR1: _lincr1 = uint32_t(value); break;
    case LINFLEX_LINIER: _linier = uint32_t(value); break;
    case LINFLEX_UARTCR: _uartcr = uint32_t(value); break;
    case LINFLEX_UARTSR:  // write one to clear
      if (value & LINFLEX_UARTSR_RMB && _uartsr & LINFLEX_UARTSR_RMB)
        _rx_taken = true;
      _uartsr &= ~uint32_t(value);
      break;
    case LINFLEX_BDRL: _uartsr |= LINFLEX_UARTSR_DTF; break;
    default: break;
    }
  }

  bool owns(uint64_t addr) const override { return _regs.owns(addr, LINFLEX_REGS_SIZE); }
  bool sends(const Mmio_access& a) const override {
    return a.write && a.width == 1 && a.addr == _regs.addr(LINFLEX_BDRL);
  }

private:
  uint32_t status() {
    bool transmitting = _uartsr & LINFLEX_UARTSR_DTF;
    if (_rx_taken) {
      _rx_taken = false;
      _keyboard.taken();
    }
    if (!(_uartsr & LINFLEX_UARTSR_RMB) && !transmitting) {
      _rx = _keyboard.next();
      _uartsr |= LINFLEX_UARTSR_RMB | LINFLEX_UARTSR_DRF;
    }
    return _uartsr;
  }

  Reg_block _regs;
  Keyboard _keyboard;
  bool _rx_taken = false;
  uint8_t _rx = 0;
  uint32_t _lincr1 = 0, _linier = 0, _uartcr = 0, _uartsr = 0;
};

// The PL011: the flag read right behind a byte is the transmit poll (room
// at once); any other flag read asks for input, and a key stays in the
// receive FIFO until the data register is read.
class Pl011_model final : public Uart_model {
public:
  Pl011_model(uint64_t base, unsigned shift, const std::string& keys, bool endless)
      : _regs(base, shift), _keyboard(keys, endless) {}

  uint64_t read(uint64_t addr) override {
    switch (_regs.reg(addr)) {
    case pl011::Fr:
      if (_tx_poll) {
        _tx_poll = false;
        return _rx_full ? 0u : uint32_t(pl011::Fr_rxfe);
      }
      if (!_rx_full) {
        _rx = _keyboard.next();
        _rx_full = true;
      }
      return 0;
    case pl011::Dr:
      if (_rx_full) {
        _rx_full = false;
        _keyboard.taken();
      }
      return _rx;
    case pl011::Cr: return _cr;
    default: return 0;
    }
  }

  void write(uint64_t addr, uint64_t value) override {
    switch (_regs.reg(addr)) {
    case pl011::Dr: _tx_poll = true; break;
    case pl011::Cr: _cr = uint32_t(value); break;
    default: break;
    }
  }

  bool owns(uint64_t addr) const override { return _regs.owns(addr, pl011::Block_size); }
  bool sends(const Mmio_access& a) const override { return a.write && a.addr == _regs.addr(pl011::Dr); }

private:
  Reg_block _regs;
  Keyboard _keyboard;
  bool _tx_poll = false, _rx_full = false;
  uint8_t _rx = 0;
  uint32_t _cr = 0x301;  // enabled, transmitter and receiver on, as the firmware left it
};

}  // namespace

std::shared_ptr<Uart_model> make_uart_model(Console_kind kind, uint64_t base, unsigned shift,
                                            const std::string& keys, bool endless) {
  switch (kind) {
  case Console_kind::Linflex: return std::make_shared<Linflex_model>(base, shift, keys, endless);
  case Console_kind::Pl011: return std::make_shared<Pl011_model>(base, shift, keys, endless);
  case Console_kind::Mini_uart: return make_mini_uart_model(base, shift, keys, endless);
  }
  return nullptr;
}

}  // namespace host
