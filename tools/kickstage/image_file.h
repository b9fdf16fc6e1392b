#pragma once
// Whole-file reads, and writes that never leave a partial output file.
#include <cstdint>
#include <string>
#include <vector>

namespace kickstage {

using Bytes = std::vector<uint8_t>;

// Throws Tool_error naming the file when it cannot be read.
Bytes read_file(const std::string& path);

// Writes to a temporary file beside path and renames it into place.
void write_file_atomic(const std::string& path, const Bytes& data);

// Little-endian field access with bounds checks (Tool_error on overrun;
// what names the structure being read).
uint64_t get_le(const Bytes& b, uint64_t off, unsigned width, const char* what);
void put_le(Bytes& b, uint64_t off, unsigned width, uint64_t value);

}  // namespace kickstage
