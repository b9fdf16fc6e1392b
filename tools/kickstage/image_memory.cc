/*
 * Lays a PE file out at its virtual addresses, in a byte vector or an anonymous mapping. Parsing,
 * the check that raw data lie inside the file and the size computation come first, because lay_out
 * copies without bounds checks and relies on them.
 */
#include "image_memory.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "image_error.h"
#include "image_pe.h"

namespace kickstage {
namespace {

Pe_image checked_pe(Byte_view file, const std::string& path) {
  Pe_image pe = parse_pe(file, path);
  check_pe_inside_file(file, pe, path);
  return pe;
}

uint64_t size_in_memory(const Pe_image& pe, const std::string& path) {
  // A section at 0x3000 with virtual size 0x100 and raw size 0x200 reaches 0x3200. The sums are 64
  // bits wide so that they cannot wrap.
  uint64_t size = pe.size_of_image;
  for (const Pe_section& s : pe.sections)
    size = std::max(size, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
  if (size > (1ull << 32))
    throw Tool_error(path + ": image larger than 4 GiB in memory");
  return size;
}

}  // namespace

uint64_t memory_image_size(Byte_view file, const std::string& path) {
  return size_in_memory(checked_pe(file, path), path);
}

namespace {

// Headers at 0, every section's raw data at its RVA; mem holds zeros.
void lay_out(Byte_view file, const Pe_image& pe, uint8_t* mem, uint64_t size) {
  // The headers end where the lowest raw data begin. Sections without raw data are passed over,
  // since a raw_pointer of 0 would leave no headers to copy.
  uint64_t headers = file.size();
  for (const Pe_section& s : pe.sections)
    if (s.raw_size)
      headers = std::min<uint64_t>(headers, s.raw_pointer);
  std::copy(file.begin(), file.begin() + std::min<uint64_t>(headers, size), mem);
  for (const Pe_section& s : pe.sections) {
    uint64_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(mem + s.virtual_address, file.data() + s.raw_pointer, n);
  }
}

}  // namespace

Bytes memory_image_of(Byte_view file, const std::string& path) {
  Pe_image pe = checked_pe(file, path);
  Bytes mem(size_in_memory(pe, path), 0);
  lay_out(file, pe, mem.data(), mem.size());
  return mem;
}

Mapped_image::Mapped_image(Byte_view file, const std::string& path) {
  Pe_image pe = checked_pe(file, path);
  _size = size_in_memory(pe, path);
  // mmap refuses a length of 0, hence at least one byte; the destructor must pass the same length.
  void* p = mmap(nullptr, std::max<uint64_t>(_size, 1), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    throw Tool_error(path + ": no memory to lay the image out (" + std::to_string(_size) + " bytes)");
  _data = static_cast<uint8_t*>(p);
  lay_out(file, pe, _data, _size);
}

Mapped_image::~Mapped_image() { munmap(_data, std::max<uint64_t>(_size, 1)); }

}  // namespace kickstage
