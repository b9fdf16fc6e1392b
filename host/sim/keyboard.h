#pragma once
// The keys a simulated UART hands its driver: one by one, then '\r' again
// and again (endless) or the end of the run (End::Key_wait).
#include <cstdint>
#include <string>

#include "isolate.h"

namespace host {

class Keyboard {
public:
  Keyboard(const std::string& keys, bool endless) : _keys(keys), _endless(endless) {}
  // The next key for the driver; ends the run when there is none.
  uint8_t next() {
    if (_next < _keys.size())
      return uint8_t(_keys[_next]);
    if (!_endless)
      child_end(End::Key_wait);
    return '\r';
  }
  void taken() {
    if (_next < _keys.size())
      ++_next;
  }

private:
  std::string _keys;
  bool _endless;
  size_t _next = 0;
};

}  // namespace host
