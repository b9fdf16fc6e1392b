#pragma once
// The PE/COFF headers of the loader file: just enough to find where the
// loader's sections end and to grow the last section over the module area.
#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace kickstage {

struct Pe_section {
  std::string name;
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t raw_size;
  uint32_t raw_pointer;
  uint32_t characteristics;
  uint64_t header_offset;  // of this entry in the section table
};

struct Pe_image {
  uint64_t pe_offset;   // "PE\0\0"
  uint64_t opt_offset;  // optional header
  bool pe32_plus;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  std::vector<Pe_section> sections;  // in table order

  // Section with the highest virtual address.
  const Pe_section& last_section() const;
  // RVA of a file offset inside some section's raw data; false if none.
  bool offset_to_rva(uint64_t offset, uint64_t* rva) const;
  // File offset of an RVA inside some section's raw data; false if none.
  bool rva_to_offset(uint64_t rva, uint64_t* offset) const;
};

// Throws Tool_error naming path when the headers are not a sound PE image.
Pe_image parse_pe(Byte_view file, const std::string& path);

// Throws Tool_error naming path when the headers or some section's raw data
// lie outside the file (a truncated file).
void check_pe_inside_file(Byte_view file, const Pe_image& pe, const std::string& path);

// Makes the last section cover [its start, area_rva + area_size) so that the
// firmware loads the module area at area_rva, and updates the section header
// and the optional header (not the checksum). The file is cut or zero-filled
// up to the area's offset, which is returned; *file_size gets the size of the
// whole grown file. area_rva must lie at or above every section's end.
uint64_t grow_last_section(Bytes& file, const Pe_image& pe, uint64_t area_rva, uint64_t area_size,
                           uint64_t* file_size);

// The inverse of grow_last_section for a packed image: the file cut at the
// module area at area_rva, the last section ending there, the optional
// header's sizes as they were before the growth (SizeOfInitializedData
// lowered by what the growth added).
void shrink_last_section(Bytes& file, const Pe_image& pe, uint64_t area_rva);

// End of the loader's own sections and data in the file, as an RVA.
uint64_t loader_end_rva(Byte_view file, const Pe_image& pe);

// The PE checksum over the file with its checksum field counted as zero.
uint32_t pe_checksum(const Bytes& file, const Pe_image& pe);

// The PE checksum adds the file's 16-bit little-endian words with the carry
// folded back in (ones' complement), which makes the sum of a file the sum
// of its parts taken mod 0xFFFF, with 0 kept for all-zero input.
constexpr uint64_t Pe_word_fold = 0xFFFF;
// Bytes pe_word_sum takes at most.
constexpr size_t Pe_word_sum_most = 512 << 10;
// Sum of the 16-bit words of p (a last odd byte as a low byte), not folded;
// n <= Pe_word_sum_most. Zero only for all-zero bytes.
uint64_t pe_word_sum(const uint8_t* p, size_t n);
// The same folded (mod Pe_word_fold) for n bytes of any length at file
// offset at: bytes at an odd offset swap places within the file's words.
uint64_t pe_words_at(uint64_t at, const uint8_t* p, size_t n);

// File offset of the checksum field.
uint64_t pe_checksum_offset(const Pe_image& pe);

// File offset of the security directory entry (the certificate table's
// file offset and size, 32 bits each); 0 when the optional header has no
// such entry. headers holds at least the optional header.
uint64_t pe_security_entry_offset(const Bytes& headers, const Pe_image& pe);

}  // namespace kickstage
