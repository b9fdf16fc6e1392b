/*
 * Builds the memory image of a boot file from its PE sections. Both public functions parse, check
 * and size it the same way, so the size one reports is the length the other returns.
 */
#include "sim_load.h"

#include <algorithm>
#include <cstring>

#include "image_error.h"
#include "image_pe.h"

namespace kickstage {
namespace {

Pe_image checked_pe(const Bytes& file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  check_pe_inside_file(file, pe, path);
  return pe;
}

uint64_t size_in_memory(const Pe_image& pe, const std::string& path) {
  uint64_t size = pe.size_of_image;
  for (const Pe_section& s : pe.sections)
    size = std::max(size, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
  if (size > (1ull << 32))
    throw Tool_error(path + ": image larger than 4 GiB in memory");
  return size;
}

}  // namespace

uint64_t memory_image_size(const Bytes& file, const std::string& path) {
  return size_in_memory(checked_pe(file, path), path);
}

Bytes memory_image_of(const Bytes& file, const std::string& path) {
  Pe_image pe = checked_pe(file, path);
  uint64_t size = size_in_memory(pe, path);
  // The headers end where the first raw section data begins; a section without data has no say.
  uint64_t headers = file.size();
  for (const Pe_section& s : pe.sections)
    if (s.raw_size)
      headers = std::min<uint64_t>(headers, s.raw_pointer);
  Bytes mem(size, 0);
  std::copy(file.begin(), file.begin() + std::min<uint64_t>(headers, size), mem.begin());
  for (const Pe_section& s : pe.sections) {
    // Copies no more than the virtual size: raw 0x200 with virtual 0x1c4 copies 0x1c4 bytes. With
    // a virtual size of 0 the raw size counts.
    uint64_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(mem.data() + s.virtual_address, file.data() + s.raw_pointer, n);
  }
  return mem;
}

}  // namespace kickstage
