#include "image_pe.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "boot_image.h"
#include "image_error.h"

namespace kickstage {
namespace {

constexpr uint32_t Scn_initialized_data = 0x00000040;
constexpr uint32_t Scn_mem_read = 0x40000000;
constexpr unsigned Security_directory = 4;

// Rounds up to a multiple of a: 0x1201 with 0x200 gives 0x1400. An alignment of 0 leaves v
// unchanged instead of dividing by zero.
uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

uint64_t checksum_offset(const Pe_image& pe) { return pe.opt_offset + 64; }
uint64_t size_of_image_offset(const Pe_image& pe) { return pe.opt_offset + pe_size_of_image_at; }
// Four stack and heap sizes are 8 bytes wide in PE32+ and 4 in PE32, which moves the directories
// and their count by 16 bytes.
uint64_t data_directory_offset(const Pe_image& pe) { return pe.opt_offset + (pe.pe32_plus ? 112 : 96); }
uint64_t directory_count_offset(const Pe_image& pe) { return pe.opt_offset + (pe.pe32_plus ? 108 : 92); }

}  // namespace

const Pe_section& Pe_image::last_section() const {
  // Dereferenced at once, so sections must not be empty; parse_pe refuses a count of 0. Among
  // equal addresses the first in the table wins.
  return *std::max_element(sections.begin(), sections.end(), [](const Pe_section& a, const Pe_section& b) {
    return a.virtual_address < b.virtual_address;
  });
}

bool Pe_image::offset_to_rva(uint64_t offset, uint64_t* rva) const {
  // Comparing before subtracting keeps the unsigned difference from wrapping. With raw_pointer
  // 0x400, raw_size 0x200 and address 0x1000, offset 0x450 gives 0x1050, while 0x600 is already
  // outside.
  for (const Pe_section& s : sections)
    if (offset >= s.raw_pointer && offset - s.raw_pointer < s.raw_size) {
      *rva = s.virtual_address + (offset - s.raw_pointer);
      return true;
    }
  return false;
}

bool Pe_image::rva_to_offset(uint64_t rva, uint64_t* offset) const {
  // Bounded by raw_size, not virtual_size: an address in a section's zero-filled tail has no byte
  // in the file.
  for (const Pe_section& s : sections)
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
      *offset = s.raw_pointer + (rva - s.virtual_address);
      return true;
    }
  return false;
}

Pe_image parse_pe(Byte_view file, const std::string& path) {
  auto bad = [&](const std::string& what) { return Tool_error(path + ": not a usable PE image: " + what); };
  if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z')
    throw bad("no \"MZ\" header");
  if (file.size() < 64)
    throw Tool_error(path + ": truncated file (" + std::to_string(file.size()) + " bytes): its DOS header needs 64 bytes");
  Pe_image pe;
  pe.pe_offset = get_le(file, pe_header_offset_at, 4, (path + ": PE header offset").c_str());
  if (pe.pe_offset > file.size() || file.size() - pe.pe_offset < 24 ||
      memcmp(&file[pe.pe_offset], pe_signature, sizeof pe_signature) != 0)
    throw bad("no \"PE\" signature");
  std::string what = path + ": PE headers";
  unsigned count = unsigned(get_le(file, pe.pe_offset + 6, 2, what.c_str()));
  unsigned opt_size = unsigned(get_le(file, pe.pe_offset + 20, 2, what.c_str()));
  pe.opt_offset = pe.pe_offset + pe_optional_header_at;
  uint16_t magic = uint16_t(get_le(file, pe.opt_offset, 2, what.c_str()));
  if (magic != pe32_plus_magic && magic != 0x10B)
    throw bad("unknown optional header magic");
  pe.pe32_plus = magic == pe32_plus_magic;
  if (opt_size < (pe.pe32_plus ? 112u : 96u))
    throw bad("optional header too small");
  pe.section_alignment = uint32_t(get_le(file, pe.opt_offset + 32, 4, what.c_str()));
  pe.file_alignment = uint32_t(get_le(file, pe.opt_offset + 36, 4, what.c_str()));
  pe.size_of_image = uint32_t(get_le(file, size_of_image_offset(pe), 4, what.c_str()));
  pe.size_of_headers = uint32_t(get_le(file, pe.opt_offset + 60, 4, what.c_str()));
  if (count == 0)
    throw bad("no sections");
  uint64_t table = pe.opt_offset + opt_size;
  for (unsigned i = 0; i < count; ++i) {
    uint64_t h = table + 40ull * i;
    get_le(file, h + 36, 4, what.c_str());  // the whole entry lies inside the file
    Pe_section s;
    s.name.assign(reinterpret_cast<const char*>(&file[h]), strnlen(reinterpret_cast<const char*>(&file[h]), 8));
    s.virtual_size = uint32_t(get_le(file, h + 8, 4, what.c_str()));
    s.virtual_address = uint32_t(get_le(file, h + 12, 4, what.c_str()));
    s.raw_size = uint32_t(get_le(file, h + 16, 4, what.c_str()));
    s.raw_pointer = uint32_t(get_le(file, h + 20, 4, what.c_str()));
    s.characteristics = uint32_t(get_le(file, h + 36, 4, what.c_str()));
    s.header_offset = h;
    pe.sections.push_back(s);
  }
  return pe;
}

void check_pe_inside_file(Byte_view file, const Pe_image& pe, const std::string& path) {
  std::string cut = path + ": truncated file (" + std::to_string(file.size()) + " bytes): ";
  if (pe.size_of_headers > file.size())
    throw Tool_error(cut + "its headers need " + std::to_string(pe.size_of_headers) + " bytes");
  for (const Pe_section& s : pe.sections)
    if (s.raw_size && !inside(file.size(), s.raw_pointer, s.raw_size))
      throw Tool_error(cut + "section '" + s.name + "' needs " +
                       std::to_string(uint64_t(s.raw_pointer) + s.raw_size) + " bytes");
}

uint64_t loader_end_rva(Byte_view file, const Pe_image& pe) {
  uint64_t end = pe.size_of_image;
  for (const Pe_section& s : pe.sections)
    end = std::max<uint64_t>(end, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
  const Pe_section& last = pe.last_section();
  // Bytes behind the last section's raw data count as if loaded with it: raw_pointer 0x3000,
  // address 0x5000 and a file of 0x3800 bytes give at least 0x5800. An area placed above this end
  // passes the overlap test in grow_last_section.
  if (file.size() > last.raw_pointer)
    end = std::max<uint64_t>(end, last.virtual_address + (file.size() - last.raw_pointer));
  return end;
}

uint64_t grow_last_section(Bytes& file, const Pe_image& pe, uint64_t area_rva, uint64_t area_size,
                           uint64_t* file_size) {
  const Pe_section* last = &pe.sections[0];
  for (const Pe_section& s : pe.sections)
    if (s.virtual_address > last->virtual_address)
      last = &s;
  uint64_t last_raw_end = uint64_t(last->raw_pointer) + last->raw_size;
  // The last section grows in place, so no other section's raw data may lie behind it in the file.
  for (const Pe_section& s : pe.sections)
    if (s.raw_size && uint64_t(s.raw_pointer) + s.raw_size > last_raw_end)
      throw Tool_error("the loader's last section '" + last->name +
                       "' is not the last in the file; cannot grow it over the module area");

  // The area keeps the same distance from the section's start in the file as in memory. With
  // raw_pointer 0x3000, address 0x5000, area_rva 0x8000 and area_size 0x2000, area_offset is
  // 0x6000 and virtual_size 0x5000.
  uint64_t area_offset = last->raw_pointer + (area_rva - last->virtual_address);
  uint64_t virtual_size = area_offset + area_size - last->raw_pointer;
  uint64_t raw_size = align_up(virtual_size, pe.file_alignment);
  // Both values go into 32-bit header fields.
  if (raw_size > 0xFFFFFFFFull || last->virtual_address + virtual_size > 0xFFFFFFFFull)
    throw Tool_error("the boot image would exceed 4 GiB");
  if (file.size() > area_offset)
    throw Tool_error("internal error: module area overlaps the loader");
  file.resize(area_offset, 0);
  *file_size = last->raw_pointer + raw_size;

  put_le(file, last->header_offset + 8, 4, virtual_size);
  put_le(file, last->header_offset + 16, 4, raw_size);
  put_le(file, last->header_offset + 36, 4, last->characteristics | Scn_initialized_data | Scn_mem_read);
  uint64_t init_data = get_le(file, pe.opt_offset + 8, 4, "PE optional header");
  // pe still holds the old raw size, so this adds just the growth; shrink_last_section subtracts
  // such a difference again.
  put_le(file, pe.opt_offset + 8, 4, init_data + raw_size - last->raw_size);
  put_le(file, size_of_image_offset(pe), 4,
         align_up(last->virtual_address + virtual_size, pe.section_alignment));
  // A signature no longer matches the grown image.
  if (uint64_t security = pe_security_entry_offset(file, pe))
    put_le(file, security, 8, 0);
  return area_offset;
}

void shrink_last_section(Bytes& file, const Pe_image& pe, uint64_t area_rva) {
  const Pe_section& last = pe.last_section();
  // The cut may fall at the end of the raw data at most; beyond it the resize would lengthen the
  // file.
  if (area_rva < last.virtual_address || area_rva - last.virtual_address > last.raw_size)
    throw Tool_error("the module area does not lie in the loader's last section '" + last.name + "'");
  uint64_t size = area_rva - last.virtual_address;
  if (size % pe.file_alignment)
    throw Tool_error("the module area does not start on the file alignment of the last section");
  file.resize(last.raw_pointer + size);
  // Zeros that growing wrote out in front of the area stay in the section, so virtual and raw size
  // become equal.
  put_le(file, last.header_offset + 8, 4, size);
  put_le(file, last.header_offset + 16, 4, size);
  uint64_t init_data = get_le(file, pe.opt_offset + 8, 4, "PE optional header");
  put_le(file, pe.opt_offset + 8, 4, init_data - (last.raw_size - size));
  put_le(file, size_of_image_offset(pe), 4, align_up(area_rva, pe.section_alignment));
}

uint64_t pe_checksum_offset(const Pe_image& pe) { return checksum_offset(pe); }

uint64_t pe_security_entry_offset(const Bytes& headers, const Pe_image& pe) {
  // Entry 4 exists from a count of 5 on.
  if (get_le(headers, directory_count_offset(pe), 4, "PE optional header") <= Security_directory)
    return 0;
  return data_directory_offset(pe) + 8 * Security_directory;
}

uint64_t pe_word_sum(const uint8_t* p, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  static_assert(Pe_word_sum_most / 8 * 0xFFFFull < (1ull << 32));  // no 32-bit lane overflows
  uint64_t even = 0, odd = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, p + i, 8);
    even += x & 0x0000FFFF0000FFFFull;
    odd += (x >> 16) & 0x0000FFFF0000FFFFull;
  }
  uint64_t sum = (even & 0xFFFFFFFF) + (even >> 32) + (odd & 0xFFFFFFFF) + (odd >> 32);
  for (; i + 1 < n; i += 2)
    sum += p[i] | p[i + 1] << 8;
  if (i < n)
    sum += p[i];
  return sum;
}

uint64_t pe_words_at(uint64_t at, const uint8_t* p, size_t n) {
  uint64_t words = 0;
  for (size_t done = 0; done < n; done += Pe_word_sum_most) {
    size_t k = std::min(Pe_word_sum_most, n - done);
    // 256 * x == x with its bytes swapped (mod Pe_word_fold)
    words = (words + pe_word_sum(p + done, k) % Pe_word_fold * ((at + done) & 1 ? 256 : 1)) % Pe_word_fold;
  }
  return words;
}

uint32_t pe_checksum(const Bytes& file, const Pe_image& pe) {
  uint64_t skip = checksum_offset(pe);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < file.size(); i += 2) {
    if (i == skip || i == skip + 2)
      continue;
    // In a file of odd length the last byte is the low half of a word whose high half is zero.
    uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum += word;
    // The carry is folded back in: 0xFFFF + 2 = 0x10001 becomes 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The length is added after folding, so the result may need more than 16 bits.
  return uint32_t(sum + file.size());
}

}  // namespace kickstage
