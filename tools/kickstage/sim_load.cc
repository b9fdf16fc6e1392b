#include "sim_load.h"

#include <algorithm>
#include <cstring>

#include "image_error.h"
#include "image_pe.h"

namespace kickstage {

Bytes memory_image_of(const Bytes& file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  check_pe_inside_file(file, pe, path);
  uint64_t size = pe.size_of_image;
  uint64_t headers = file.size();
  for (const Pe_section& s : pe.sections) {
    uint64_t end = uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size);
    size = std::max(size, end);
    if (s.raw_size)
      headers = std::min<uint64_t>(headers, s.raw_pointer);
  }
  if (size > (1ull << 32))
    throw Tool_error(path + ": image larger than 4 GiB in memory");
  Bytes mem(size, 0);
  std::copy(file.begin(), file.begin() + std::min<uint64_t>(headers, size), mem.begin());
  for (const Pe_section& s : pe.sections) {
    uint64_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(mem.data() + s.virtual_address, file.data() + s.raw_pointer, n);
  }
  return mem;
}

}  // namespace kickstage
