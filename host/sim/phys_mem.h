#pragma once
// Physical memory on the host: a window of anonymous memory wherever the
// host maps it, entered into the host's address conversion (phys_arch.h),
// with inaccessible guard pages on both sides. Untouched pages cost nothing.
#include <cstdint>

namespace host {

// Maps a window standing for [addr, addr + size); false (and nothing
// mapped) when the host has no room or the range overlaps a window already
// mapped.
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
  // The host memory of the window's first byte, and of physical address a.
  uint8_t* ptr() const { return at(_addr); }
  uint8_t* at(uint64_t a) const;

private:
  uint64_t _addr, _size;
  bool _ok;
};

}  // namespace host
