#pragma once
// Physical memory on the host: anonymous memory mapped at the very address
// the loader will use (physical address = host address).
#include <cstdint>

namespace host {

// Maps [addr, addr + size) with MAP_FIXED_NOREPLACE; returns false (and maps
// nothing) when the range cannot be had at exactly that address, e.g. under
// valgrind below 0x60000000 or under ASan at 0x7FFF8000 and above.
bool map_phys(uint64_t addr, uint64_t size);
void unmap_phys(uint64_t addr, uint64_t size);

// RAII form for tests.
class Phys_mapping {
public:
  Phys_mapping(uint64_t addr, uint64_t size) : _addr(addr), _size(size), _ok(map_phys(addr, size)) {}
  ~Phys_mapping() { if (_ok) unmap_phys(_addr, _size); }
  Phys_mapping(const Phys_mapping&) = delete;
  Phys_mapping& operator=(const Phys_mapping&) = delete;
  bool ok() const { return _ok; }
  uint8_t* ptr() const { return reinterpret_cast<uint8_t*>(_addr); }

private:
  uint64_t _addr, _size;
  bool _ok;
};

}  // namespace host
