#include "image_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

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

// Headers at 0, every section's raw data at its RVA; mem holds zeros. The
// n bytes of section special go in place through place instead of a copy.
void lay_out(Byte_view file, const Pe_image& pe, uint8_t* mem, uint64_t size, const Pe_section* special = nullptr,
             const std::function<void(const Pe_section&, uint64_t n)>& place = nullptr) {
  uint64_t headers = file.size();
  for (const Pe_section& s : pe.sections)
    if (s.raw_size)
      headers = std::min<uint64_t>(headers, s.raw_pointer);
  std::copy(file.begin(), file.begin() + std::min<uint64_t>(headers, size), mem);
  for (const Pe_section& s : pe.sections) {
    uint64_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    if (&s == special && n)
      place(s, n);
    else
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

namespace {

constexpr uint64_t Page = 4096;

// The section whose data are worth mapping from the file instead of copied:
// the largest, if it spans a whole page.
const Pe_section* largest_section(const Pe_image& pe) {
  const Pe_section* best = nullptr;
  for (const Pe_section& s : pe.sections)
    if (s.raw_size && (!best || s.raw_size > best->raw_size))
      best = &s;
  return best && best->raw_size >= 2 * Page ? best : nullptr;
}

}  // namespace

Mapped_image::Mapped_image(Byte_view file, const std::string& path, int fd) {
  Pe_image pe = checked_pe(file, path);
  _size = size_in_memory(pe, path);
  // The image's first byte need not start a page: shifted so that the
  // largest section's data lie at the same offset within a page as in the
  // file, those data can be the file's own pages (copied only where written),
  // and a module area of any size costs only the pages that are read. The
  // shift keeps every 16-byte alignment the loader's checks look at.
  const Pe_section* big = fd >= 0 ? largest_section(pe) : nullptr;
  uint64_t shift = big ? (big->raw_pointer - big->virtual_address) % Page : 0;
  if (shift % 16)
    big = nullptr, shift = 0;
  _mapped = std::max<uint64_t>(_size + shift, 1);
  void* p = mmap(nullptr, _mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    throw Tool_error(path + ": no memory to lay the image out (" + std::to_string(_size) + " bytes)");
  _region = static_cast<uint8_t*>(p);
  _data = _region + shift;
  auto place = [&](const Pe_section& s, uint64_t n) {
    // The whole pages of the section's data from the file, the edges copied.
    uint64_t at = reinterpret_cast<uint64_t>(_data) + s.virtual_address;
    uint64_t first = (at + Page - 1) / Page * Page, end = (at + n) / Page * Page;
    if (end <= first) {
      std::memcpy(_data + s.virtual_address, file.data() + s.raw_pointer, n);
      return;
    }
    std::memcpy(_data + s.virtual_address, file.data() + s.raw_pointer, first - at);
    std::memcpy(reinterpret_cast<uint8_t*>(end), file.data() + s.raw_pointer + (end - at), at + n - end);
    uint64_t offset = s.raw_pointer + (first - at);
    void* q = mmap(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                   off_t(offset));
    if (q == MAP_FAILED)
      throw Tool_error(path + ": cannot map: " + strerror(errno));
  };
  try {
    lay_out(file, pe, _data, _size, big, place);
  } catch (...) {
    munmap(_region, _mapped);
    throw;
  }
}

Mapped_image::~Mapped_image() { munmap(_region, _mapped); }

}  // namespace kickstage
